/*
 * Builds the command that runs speaker diarization over one meeting. It reads the arguments, finds
 * the database state and the service, refuses once the runs are stopped, then fills a
 * MeetingRunEnv with the engine, pool and callbacks for run_diarization_for_meeting. The
 * DiarizationRuns object is shared with the command, so a stop made elsewhere is seen here.
 */
#include "app/handlers/diarization_run_command.hpp"

#include <nlohmann/json.hpp>

#include "database/state.hpp"
#include "diarization_engine/engine/diarization_engine.hpp"
#include "diarization_engine/run/meeting_run.hpp"
#include "diarization_models/diarization_service.hpp"

namespace vl::app {

CommandFn diarization_run_command(std::shared_ptr<DiarizationRuns> runs, audio::DecodeOpenedMono16k decode) {
  return [runs = std::move(runs), decode = std::move(decode)](CommandContext& context) -> CommandResult {
    auto meeting_id = context.arg<std::string>("meetingId");
    if (!meeting_id) return meeting_id.error();
    // Two layers: the outer result fails on an unusable value, the inner optional is empty when
    // the argument was left out and is passed on that way.
    auto num_speakers = context.optional_arg<std::uint32_t>("numSpeakers");
    if (!num_speakers) return num_speakers.error();
    auto threshold = context.optional_arg<float>("threshold");
    if (!threshold) return threshold.error();
    auto state = context.state<database::AppState>();
    if (!state) return state.error();
    auto service = context.app().try_state<diarization::DiarizationService>();
    if (!service) return fail(diarization::kNoDiarizationService);
    if (runs->stopped()) return fail("The application is shutting down");

    diarization::MeetingRunEnv env;
    env.enabled = service->enabled();
    // The engine stays null when there is no handle or when its engine is of another type, since
    // the cast then yields null.
    if (auto handle = service->current_engine())
      env.engine = std::dynamic_pointer_cast<diarization::DiarizationEngine>(handle->engine);
    env.selected_model = [service] { return service->load_selected_model(); };
    env.pool = &(*state)->db_manager.pool();
    env.decode = decode;
    env.emit = [&app = context.app()](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
    env.cancelled = [runs] { return runs->stopped(); };
    auto updated = diarization::run_diarization_for_meeting({*meeting_id, *num_speakers, *threshold}, env);
    if (!updated) return updated.error();
    return nlohmann::json(*updated);
  };
}

}  // namespace vl::app
