#pragma once
// The work behind the diarization model commands and the start-up tasks, with the events the
// interface follows. Everything here blocks (files, downloads, model builds): run it on the model
// executor, never on the threads that answer commands.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

#include "diarization_models/diarization_service.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::diarization {

// The engine of the slot, or "Diarization engine not initialized".
Result<std::shared_ptr<const DiarizationEngineHandle>> engine_or_error(const DiarizationService& service);

// Emits "diarization-model-download-progress" for each report of the download of `model_id`.
DiarizationProgressCallback emit_diarization_download_progress(shell::App& app, std::string model_id);

// Downloads and installs a model with its events: progress, then "diarization-model-download-
// complete", or "diarization-model-download-error" with the download's own text and the answer
// "Failed to download diarization model: <text>".
Status download_diarization_model_with_events(shell::App& app, const DiarizationService& service,
                                              const std::string& model_id);

// Asks the running download of `model_id` to stop, waits 150 ms for it to remove its partial file,
// and removes the download's leftovers from the model's folder. An id outside the catalogue is
// refused ("Diarization model '<id>' not in catalog") before any path is formed from it.
Status cancel_diarization_download(DiarizationModelManager& manager, const std::string& model_id,
                                   rt::Clock& clock = rt::default_clock());

// Removes a catalogue model's folder; "Failed to delete diarization model: <error>" otherwise.
// The loaded model and the stored selection are left alone.
Status delete_diarization_model(const DiarizationModelManager& manager, const std::string& model_id);

// Loads a model into the engine with its events ("diarization-model-loading-started", then
// "-completed" or "-failed"), storing the selection on success. Fails with
// "Failed to load diarization model: <error>".
Status load_diarization_model_with_events(shell::App& app, const DiarizationService& service,
                                          const std::string& model_id);

// The start-up task: creates the engine, restores the switch and the stored model (whatever the
// switch says), then hands the default-model migration to `spawn`. Problems are only logged.
void restore_diarization_on_startup(shell::App& app, DiarizationService& service,
                                    const std::function<bool(std::function<void()>)>& spawn);
// The one-time move of an enabled user to the catalogue default (download and load when needed).
void migrate_default_diarization_model(shell::App& app, DiarizationService& service);

}  // namespace vl::diarization
