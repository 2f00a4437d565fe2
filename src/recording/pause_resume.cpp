/*
 * Runs pausing and resuming through one shared function that gets the state transition, the event
 * and the texts as data. It checks the service, the recording flag and the manager in that order,
 * so the first one lacking decides the error. The event, the tray refresh and the closing log line
 * follow only a transition that succeeded.
 */
#include "recording/pause_resume.hpp"

#include <nlohmann/json.hpp>

#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::recording_commands";
constexpr std::string_view kManagerTarget = "app_lib::audio::recording_manager";

// One direction of the switch: `apply` is the RecordingState transition to call, the other fields
// are the log lines and what the interface is told.
struct Change {
  std::string_view starting;
  std::string_view manager_line;
  Status (RecordingState::*apply)();
  std::string_view event;
  std::string_view message;
  std::string_view done;
};

Status change(shell::App& app, const Change& c) {
  log::info(kTarget, "{}", c.starting);
  auto service = find_recording_service(app);
  if (!service) return fail(kNoRecordingService);
  if (!service->is_recording.load()) return fail("No recording is currently active");
  auto held = service->manager.lock();
  if (!held) return fail("No recording manager found");
  log::info(kManagerTarget, "{}", c.manager_line);
  // A refused transition, such as pausing twice, returns here, before the interface hears of any
  // change.
  VL_TRY((held->state().get()->*c.apply)());
  app.emit(c.event, {{"message", c.message}});
  refresh_tray_later(*service, app, service->hooks());
  log::info(kTarget, "{}", c.done);
  return ok();
}

}  // namespace

Status pause_recording(shell::App& app) {
  return change(app, {"Pausing recording", "Pausing recording", &RecordingState::pause, "recording-paused",
                      "Recording paused", "Recording paused successfully"});
}

Status resume_recording(shell::App& app) {
  return change(app, {"Resuming recording", "Resuming recording", &RecordingState::resume, "recording-resumed",
                      "Recording resumed", "Recording resumed successfully"});
}

bool is_recording_paused(RecordingService& service) {
  auto held = service.manager.lock();
  return held && held->state()->is_paused();
}

}  // namespace vl::audio
