/*
 * Builds one import service around a job launcher and its environment, registers it with the App,
 * and binds the import commands to that same instance.
 */
#include "app/import_wiring.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/import_commands.hpp"
#include "import/import_service.hpp"
#include "runtime/task_pool.hpp"
#include "shell/app.hpp"
#include "support/onnx_runtime.hpp"

namespace vl::app {

Result<std::shared_ptr<import::ImportService>> wire_imports(shell::App& app, CommandTable& commands,
                                                            std::shared_ptr<rt::TaskPool> model_work,
                                                            std::shared_ptr<OnnxRuntime> onnx,
                                                            std::shared_ptr<import::MediaDecoder> media) {
  // The launcher lambda owns the pool through its capture, so the pool lives as long as the
  // service can post to it.
  auto imports = std::make_shared<import::ImportService>(
      [pool = std::move(model_work)](std::function<void()> job) { return pool->post(std::move(job)); },
      import::ImportEnvironment{.onnx = std::move(onnx), .vad_model = {}, .media = std::move(media)});
  app.manage(imports);
  // The first name that fails to bind ends the function with its error.
  for (const auto& [name, fn] : import_commands(imports)) VL_TRY(commands.bind(name, fn));
  return imports;
}

}  // namespace vl::app
