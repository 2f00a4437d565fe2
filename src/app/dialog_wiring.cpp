#include "app/dialog_wiring.hpp"

#include <nlohmann/json.hpp>

#include "app/file_access.hpp"
#include "app/handlers/database_commands.hpp"
#include "support/log.hpp"

namespace vl::app {
namespace {

// The paths of a dialog's answer (a path, a list of them, or null when cancelled).
void allow_answer(FileAccess& files, const nlohmann::json& answer) {
  if (answer.is_string()) files.allow_file(answer.get<std::string>());
  if (answer.is_array())
    for (const auto& item : answer)
      if (item.is_string()) files.allow_file(item.get<std::string>());
}

}  // namespace

void connect_dialogs(Assembly& a, shell::App& app, std::shared_ptr<shell::DesktopDialogs> dialogs) {
  // What the person picks in a dialog is theirs to read and write, with nothing beside it.
  std::shared_ptr<FileAccess> access = a.files;
  auto files = std::make_shared<database::FileDialogs>();
  files->open_file = [dialogs, access](const database::FileDialogFilter& filter) -> std::optional<std::filesystem::path> {
    shell::FileChooserOptions options;
    options.filters.push_back({filter.name, filter.extensions});
    auto paths = dialogs->choose(options);
    if (!paths) {
      log::warn("app_lib::dialogs", "{}", paths.error_text());
      return std::nullopt;
    }
    if (paths->empty()) return std::nullopt;
    if (access) access->allow_file(paths->front());
    return std::filesystem::path(paths->front());
  };
  app.manage(std::move(files));
  a.dialogs = [runner = shell::dialog_runner(std::move(dialogs)), access](std::string_view command,
                                                                         const nlohmann::json& args) {
    auto answer = runner(command, args);
    if (answer && access && (command == "open" || command == "save")) allow_answer(*access, *answer);
    return answer;
  };
}

}  // namespace vl::app
