/*
 * Gives the summary service and the exit path one shared model runner, so that generation,
 * retirement and the forced shutdown at exit act on the same object, which their hooks keep alive.
 */
#include "app/builtin_runtime_wiring.hpp"

#include "app/assembly.hpp"
#include "summary/summary_engine/builtin_generation.hpp"
#include "builtin_models/catalogue.hpp"
#include "summary/summary_service.hpp"

namespace vl::app {

void connect_builtin_runtime(Assembly& a) {
  a.builtin_runtime = std::make_shared<summary::BuiltinRuntime>();
  // a.summary must already be built: its connections are filled in here.
  auto& c = a.summary->connections;
  // This is the hook wire_builtin_models also sets, so the later call's lookup stays; a name
  // outside the catalogue gives no value, not 0.
  c.builtin_context_size = [](std::string_view model) -> std::optional<std::uint32_t> {
    const auto entry = builtin_models::find_builtin_model(std::string(model));
    if (!entry) return std::nullopt;
    return entry->context_size;
  };
  c.builtin_generate = [runtime = a.builtin_runtime](const std::filesystem::path& app_data_dir, const std::string& model,
                                                     const std::string& system_prompt, const std::string& user_prompt,
                                                     const std::optional<rt::CancelToken>& token) {
    return runtime->generate(app_data_dir, model, system_prompt, user_prompt, token);
  };
  c.retire_builtin_runner = [runtime = a.builtin_runtime] { runtime->detach_manager(); };
  a.exit.shutdown_sidecar = [runtime = a.builtin_runtime] { runtime->force_shutdown(); };
}

}  // namespace vl::app
