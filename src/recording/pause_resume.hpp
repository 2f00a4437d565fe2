#pragma once
// Pausing and resuming the running recording without ending it. Both hold the recording service's
// manager slot for their whole (non-waiting) operation, tell the interface and ask the tray to
// refresh; without a recording service both fail with kNoRecordingService.
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

class RecordingService;

// Errors: "No recording is currently active", "No recording manager found", "Recording is
// already paused", "Cannot pause when not recording". On success `recording-paused`.
Status pause_recording(shell::App& app);
// Errors: "No recording is currently active", "No recording manager found", "Recording is not
// paused", "Cannot resume when not recording". On success `recording-resumed`.
Status resume_recording(shell::App& app);
// The running recording's pause flag; false without a manager.
bool is_recording_paused(RecordingService& service);

}  // namespace vl::audio
