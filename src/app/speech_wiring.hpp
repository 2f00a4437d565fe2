#pragma once
// Where the concrete speech engines meet the subsystems that use them only through speech/: the
// transcription service's local engines and the recording hooks that reach the engines.
#include <memory>

namespace vl::audio {
class RecordingService;
}
namespace vl::parakeet {
class ParakeetService;
}
namespace vl::transcription {
class TranscriptionService;
}
namespace vl::whisper_engine {
class WhisperService;
}

namespace vl::app {

// Gives transcription both engines and fills the recording hooks that reach them: the Whisper
// prompt and auto-language lock of a recording, its vocabulary bias, and the engines whose model
// the stop unloads (null while an engine is not made). Hooks of other subsystems stay.
void connect_speech_engines(transcription::TranscriptionService& transcription, audio::RecordingService& recording,
                            std::shared_ptr<whisper_engine::WhisperService> whisper,
                            std::shared_ptr<parakeet::ParakeetService> parakeet);

}  // namespace vl::app
