#pragma once
// Starting a meeting recording: the refusals, the transcription readiness check, the Whisper
// prompt for the meeting, the manager start, then the recording is published (the service's
// manager slot and recording flag), the auto-stop watcher armed, the transcription task spawned,
// the transcript file listener registered and `recording-started` emitted. The collaborators
// outside this library are reached through the recording service's RecordingHooks; without a
// service both starts fail with kNoRecordingService.
#include <nlohmann/json_fwd.hpp>

#include <ctime>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

class RecordingService;

// On the named devices (interface names with " (input)" / " (output)"); an absent name records
// no stream of that kind. Errors: "Recording already in progress" (also while another start or
// a stop is under way), the readiness check's text (after `transcription-error`), "Invalid
// microphone device '<name>': <reason>", "Invalid system device '<name>': <reason>",
// "Failed to start recording: <manager error>". Blocks until the recording runs.
Status start_recording_chosen_devices(shell::App& app, std::optional<std::string> microphone,
                                      std::optional<std::string> system, std::optional<std::string> meeting);

// On the preferred devices, else the host's defaults; a missing system device records the
// microphone alone. Errors as above, plus the two "No microphone device available..." texts.
Status start_recording_default_devices(shell::App& app, std::optional<std::string> meeting);

// Drops any scheduled end, moves the watcher generation on, copies the silence preference (kept as
// it was when the preferences cannot be read) and spawns the watcher of the new generation on a
// service thread. Never fails.
void arm_auto_stop(RecordingService& service, shell::App& app);

// The title of a recording started without one, as a person reads it: "Meeting, Dec 19 at 10:33"
// for that moment of the computer's local time. Names not from the interface are replaced by the
// summary's or the calendar's title once they come.
std::string meeting_name_for(const std::tm& local);
std::string default_meeting_name();

}  // namespace vl::audio
