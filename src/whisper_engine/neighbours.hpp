#pragma once
// What the engine uses of earlier subsystems that are reached through functions they install at
// start-up: the transcription language preference, the custom vocabulary and the current
// recording's vocabulary. Each setter is meant for start-up; the readers are safe
// from any thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vl::shell {
class App;
}

namespace vl::whisper_engine {

// The process-wide transcription language preference; "auto" while no source is installed.
using LanguagePreferenceSource = std::function<std::optional<std::string>()>;
void set_language_preference_source(LanguagePreferenceSource source);
std::optional<std::string> get_language_preference();

// The trimmed, non-empty custom vocabulary terms; empty while no loader is installed.
using VocabularyLoader = std::function<std::vector<std::string>(shell::App&)>;
void set_custom_vocabulary_loader(VocabularyLoader loader);
std::vector<std::string> load_custom_vocabulary(shell::App& app);

// Receives the full term list for the current recording's transcript corrections.
using RecordingVocabularySink = std::function<void(std::vector<std::string>)>;
void set_recording_vocabulary_sink(RecordingVocabularySink sink);
void set_recording_vocabulary(std::vector<std::string> terms);

}  // namespace vl::whisper_engine
