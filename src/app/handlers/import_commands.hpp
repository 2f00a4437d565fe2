#pragma once
// The file import commands: the check of a file the user picked (by path or in the dialog), and
// starting, watching and cancelling an import. A file the user picked and that passed the check
// is allowed by the file-access rules from then on; an import starts only from such a file.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"

namespace vl::import {
class ImportService;
}

namespace vl::app {

// select_and_validate_audio_command's answer when the program runs without a window.
inline constexpr std::string_view kNoFileChooser =
    "No file chooser can open without the program's window: type or paste the file's path";

// validate_audio_file_command (`path`; "~/…" and "file://" links are expanded first), select_and_validate_audio_command,
// start_import_audio_command (`sourcePath`, `title`, `language`, `model`, `provider`),
// cancel_import_command, is_import_in_progress_command.
std::vector<std::pair<std::string_view, CommandFn>> import_commands(std::shared_ptr<import::ImportService> imports);

}  // namespace vl::app
