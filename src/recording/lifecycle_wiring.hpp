#pragma once
// Connects the recording lifecycle to the subsystems this build has: the recording slot, the
// speech engines, transcription, the transcription settings and the auto-stop watcher. The
// notifications and the tray hooks stay empty until those subsystems exist.
#include <memory>
#include <string>
#include <vector>

namespace vl::shell {
class App;
}
namespace vl::whisper_engine {
class WhisperService;
}
namespace vl::parakeet {
class ParakeetService;
}
namespace vl::transcription {
class TranscriptionService;
}

namespace vl::audio {

class MeetingAppDetector;
class RecordingService;

// The speech services the recording hooks reach; the hooks keep them alive.
struct SpeechServices {
  std::shared_ptr<whisper_engine::WhisperService> whisper;
  std::shared_ptr<parakeet::ParakeetService> parakeet;
  std::shared_ptr<transcription::TranscriptionService> transcription;
};

// Fills the service's RecordingHooks (only the fields named above, so hooks another subsystem
// fills stay). Call once at start-up, with every member of `speech` set; the auto-stop watcher
// reads `detector`, which must outlive the service's threads.
void connect_recording_lifecycle(RecordingService& service, const SpeechServices& speech,
                                 const MeetingAppDetector& detector);

// The exit path's stop: waits for a start or stop under way, then stops and saves a recording
// that still runs (the stop's own time limits bound it). Never fails; a failure is logged.
void stop_recording_for_exit(RecordingService& service, shell::App& app);

// The custom vocabulary through the registered database; empty before a database is open.
std::vector<std::string> load_custom_vocabulary(shell::App& app);

}  // namespace vl::audio
