#pragma once
// The database set-up commands: first-launch checks, finding and importing a legacy database,
// creating a fresh one, and showing the database folder. Only the two opening commands open the
// database (and register AppState); none of them needs AppState.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"

namespace vl::database {

// The native "open one file" dialog, registered with the App by the shell when it has one. It
// blocks until the user picks a file (its path) or cancels (none).
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
using OpenFileDialog = std::function<std::optional<std::filesystem::path>(const FileDialogFilter& filter)>;
struct FileDialogs {
  OpenFileDialog open_file;
};

// Where the package manager's install of the earlier back end kept its database.
inline constexpr const char* kHomebrewDatabasePath = "/usr/local/var/vantiro-log/meeting_minutes.db";

CommandResult check_first_launch(CommandContext& context);
// Looks only at kHomebrewDatabasePath, the legacy file of the data folder and files picked in a
// dialog (FileAccess::chosen); any other path answers null unexamined.
CommandResult check_homebrew_database(CommandContext& context);
CommandResult check_default_legacy_database(CommandContext& context);
CommandResult detect_legacy_database(CommandContext& context);
CommandResult select_legacy_database_path(CommandContext& context);
CommandResult import_and_initialize_database(CommandContext& context);
CommandResult initialize_fresh_database(CommandContext& context);
CommandResult get_database_directory(CommandContext& context);
CommandResult open_database_folder(CommandContext& context);

// The nine commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> database_commands();

}  // namespace vl::database
