#pragma once
// Connects the recording lifecycle to the recording's own parts and the subsystems below it: the
// recording slot, transcription, the transcription settings and the auto-stop watcher. The speech
// engines' hooks are the composition root's to fill; the notifications and the tray hooks stay
// empty until those subsystems exist.
#include <memory>
#include <string>
#include <vector>

namespace vl::shell {
class App;
}
namespace vl::transcription {
class TranscriptionService;
}

namespace vl::audio {

class MeetingAppDetector;
class RecordingService;

// Fills the service's RecordingHooks that this module and transcription provide, leaving the
// others as they are. Call once at start-up; the hooks keep `transcription` alive, and the
// auto-stop watcher reads `detector`, which must outlive the service's threads.
void connect_recording_lifecycle(RecordingService& service,
                                 std::shared_ptr<transcription::TranscriptionService> transcription,
                                 const MeetingAppDetector& detector);

// The exit path's stop: waits for a start or stop under way, then stops and saves a recording
// that still runs (the stop's own time limits bound it). Never fails; a failure is logged.
void stop_recording_for_exit(RecordingService& service, shell::App& app);

// The custom vocabulary through the registered database; empty before a database is open.
std::vector<std::string> load_custom_vocabulary(shell::App& app);

}  // namespace vl::audio
