#include "app/dialog_wiring.hpp"

#include "app/handlers/database_commands.hpp"
#include "support/log.hpp"

namespace vl::app {

void connect_dialogs(Assembly& a, shell::App& app, std::shared_ptr<shell::DesktopDialogs> dialogs) {
  auto files = std::make_shared<database::FileDialogs>();
  files->open_file = [dialogs](const database::FileDialogFilter& filter) -> std::optional<std::filesystem::path> {
    shell::FileChooserOptions options;
    options.filters.push_back({filter.name, filter.extensions});
    auto paths = dialogs->choose(options);
    if (!paths) {
      log::warn("app_lib::dialogs", "{}", paths.error_text());
      return std::nullopt;
    }
    if (paths->empty()) return std::nullopt;
    return std::filesystem::path(paths->front());
  };
  app.manage(std::move(files));
  a.dialogs = shell::dialog_runner(std::move(dialogs));
}

}  // namespace vl::app
