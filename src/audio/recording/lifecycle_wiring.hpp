#pragma once
// Connects the recording lifecycle to the subsystems this build has: the recording slot, the
// speech engines, transcription, the transcription settings and the auto-stop watcher. The
// notifications and the tray hooks stay empty until those subsystems exist.
#include <string>
#include <vector>

namespace vl::shell {
class App;
}

namespace vl::audio {

// Fills the lifecycle's RecordingHooks (only the fields named above, so hooks another subsystem
// fills stay) and the Whisper engine's custom-vocabulary loader. Call once at start-up.
void install_recording_lifecycle();

// The custom vocabulary through the registered database; empty before a database is open.
std::vector<std::string> load_custom_vocabulary(shell::App& app);

}  // namespace vl::audio
