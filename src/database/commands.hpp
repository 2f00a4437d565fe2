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

#include "app/command.hpp"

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

app::CommandResult check_first_launch(app::CommandContext& context);
app::CommandResult check_homebrew_database(app::CommandContext& context);
app::CommandResult check_default_legacy_database(app::CommandContext& context);
app::CommandResult detect_legacy_database(app::CommandContext& context);
app::CommandResult select_legacy_database_path(app::CommandContext& context);
app::CommandResult import_and_initialize_database(app::CommandContext& context);
app::CommandResult initialize_fresh_database(app::CommandContext& context);
app::CommandResult get_database_directory(app::CommandContext& context);
app::CommandResult open_database_folder(app::CommandContext& context);

// The nine commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, app::CommandFn>> database_commands();

}  // namespace vl::database
