/*
 * Puts speaker diarization into the assembly: wire_diarization builds the service, binds its
 * commands and leaves two set-up hooks that do their work only when the set-up runs them.
 * add_diarization_connections then reports which of these pieces exist.
 */
#include "app/diarization_wiring.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/diarization_model_commands.hpp"
#include "app/handlers/diarization_run_command.hpp"
#include "app/meeting_audio.hpp"
#include "import/media_library.hpp"
#include "diarization_engine/engine/diarization_engine.hpp"
#include "diarization_models/model_operations.hpp"
#include "runtime/task_pool.hpp"
#include "support/log.hpp"

namespace vl::app {

// Reads a.store_files, a.onnx, a.media and a.model_work as they are now, so these must be set
// first. The first command that cannot be bound ends the wiring, and the hooks below are then not
// filled.
Status wire_diarization(Assembly& a, shell::App& app) {
  a.diarization = std::make_shared<diarization::DiarizationService>(a.store_files, diarization::DiarizationEngine::factory(a.onnx));
  app.manage(a.diarization);
  for (const auto& [name, fn] : diarization::diarization_model_commands()) VL_TRY(a.commands.bind(name, fn));
  a.diarization_runs = std::make_shared<DiarizationRuns>();
  VL_TRY(a.commands.bind("diarization_run_for_meeting", diarization_run_command(a.diarization_runs, opened_meeting_audio_reader(a.media))));

  a.setup.init_diarization_models_dir = [service = a.diarization](shell::App&) { return service->init_models_dir(); };
  // The restore loads a model and the migration may download one: both on the model executor.
  a.setup.restore_diarization_on_startup = [service = a.diarization, pool = a.model_work](shell::App& app) {
    // Lets the restore queue further work on the same pool; the returned bool tells it whether the
    // task was taken.
    auto spawn = [pool](std::function<void()> task) { return pool->post(std::move(task)); };
    // The task holds the service by shared handle but `app` by reference, so the app must outlive
    // the pool's work.
    if (!pool->post([&app, service, spawn] { diarization::restore_diarization_on_startup(app, *service, spawn); }))
      log::warn("app_lib::diarization_engine::commands", "Diarization start-up skipped: the program is stopping");
  };
  return ok();
}

void add_diarization_connections(const Assembly& a, std::vector<Assembly::Connection>& out) {
  out.push_back({"diarization", a.diarization != nullptr});
  out.push_back({"diarization_runs", a.diarization_runs != nullptr});
  // Listed only when there is a service to ask.
  if (a.diarization) out.push_back({"diarization.engine_factory", a.diarization->has_engine_factory()});
}

}  // namespace vl::app
