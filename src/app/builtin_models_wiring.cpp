/*
 * Ties one shared model manager state to the App, the summary service, the command table and the
 * set-up step. The cancel and start-up closures hold the state itself, not the Assembly, so it
 * lives as long as they do.
 */
#include "app/builtin_models_wiring.hpp"

#include "app/assembly.hpp"
#include "app/handlers/builtin_model_commands.hpp"
#include "app/model_downloads.hpp"
#include "builtin_models/manager_state.hpp"
#include "summary/summary_service.hpp"
#include "support/log.hpp"

namespace vl::app {

Status wire_builtin_models(Assembly& a, shell::App& app) {
  builtin_models::ModelManagerOptions options;
  options.servers = builtin_models::builtin_model_servers_from_environment();
  a.builtin_models = std::make_shared<builtin_models::ModelManagerState>(std::move(options));
  app.manage(a.builtin_models);

  // The summary task's context threshold for a built-in model comes from its catalogue entry.
  if (a.summary)
    a.summary->connections.builtin_context_size = [](std::string_view model) -> std::optional<std::uint32_t> {
      auto def = builtin_models::find_builtin_model(std::string(model));
      if (!def) return std::nullopt;
      return def->context_size;
    };

  // The manager is looked up when the cancel arrives, not at binding; without a current one the
  // call does nothing.
  const ModelDownloads::Cancel cancel = [state = a.builtin_models](const std::string& name) {
    if (auto manager = state->current()) manager->cancel_download(name);
  };
  // Only the download command is wrapped, which needs a.model_downloads built beforehand. A failed
  // bind returns at once, leaving later names unbound and the set-up hook unset.
  for (const auto& [name, fn] : builtin_models::builtin_model_commands())
    VL_TRY(a.commands.bind(name, name == "builtin_ai_download_model" ? a.model_downloads->tracked(fn, cancel) : fn));

  a.setup.init_builtin_model_manager_on_startup = [state = a.builtin_models](shell::App&) {
    // A failure ends here as two warnings; nothing is passed back to the set-up step.
    if (auto started = state->init_at_startup(); !started) {
      log::warn("app_lib", "Failed to initialize ModelManager at startup: {}", started.error_text());
      log::warn("app_lib", "ModelManager will be lazy-initialized on first use");
      return;
    }
    log::info("app_lib", "ModelManager initialized successfully at startup");
  };
  return ok();
}

}  // namespace vl::app
