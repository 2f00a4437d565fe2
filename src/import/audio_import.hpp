#pragma once
// One file imported as a new meeting: a meeting folder with a copy of the file, the copy decoded
// to 16 kHz mono, speech found with the file voice-activity detector, long speech cut at quiet
// places, every piece transcribed with the chosen engine, the meeting and its transcript rows
// stored in one transaction, and transcripts.json and metadata.json written beside the copy.
// Progress goes to the windows as "import-progress"; no speech gives "import-warning".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/repositories/transcript.hpp"
#include "support/result.hpp"

namespace vl {
class OnnxRuntime;
}
namespace vl::shell {
class App;
}
namespace vl::database {
struct AppState;
}

namespace vl::import {

class MediaDecoder;

inline constexpr const char* kImportTarget = "app_lib::audio::import";
inline constexpr const char* kImportCancelled = "Import cancelled";
inline constexpr std::uint32_t kImportRedemptionMs = 2000;
inline constexpr std::size_t kMaxPieceSamples = 400'000;  // 25 s
inline constexpr std::size_t kMinPieceSamples = 1'600;    // 0.1 s

struct ImportRequest {
  std::string source_path;
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;  // "parakeet", "customEndpoint", else Whisper
};

struct ImportResult {
  std::string meeting_id;
  std::string title;
  std::uint64_t segments_count = 0;
  double duration_seconds = 0.0;
};

// {"duration_seconds", "meeting_id", "segments_count", "title"}; a duration that is not finite is null.
nlohmann::ordered_json to_json(const ImportResult& result);

// What an import needs beyond the App's registered states.
struct ImportEnvironment {
  std::shared_ptr<const OnnxRuntime> onnx;  // runs the voice-activity model
  std::filesystem::path vad_model;          // empty: the model of the resource directory
  std::shared_ptr<MediaDecoder> media;      // reads the imported file
};

// Sends "import-progress" {"stage", "progress_percentage", "message"} to every window.
void emit_import_progress(shell::App& app, const std::string& stage, std::uint32_t percent, const std::string& message);

// A transcribed piece: the text as the engine gave it, its start and end in milliseconds.
struct TranscribedPiece {
  std::string text;
  double start_ms = 0.0;
  double end_ms = 0.0;
};

// One segment record per piece: id "transcript-" + UUID, the text trimmed, the time of now, the
// times in seconds.
std::vector<database::TranscriptSegment> build_transcript_segments(const std::vector<TranscribedPiece>& pieces);

// Writes <folder>/metadata.json (sorted keys, pretty-printed) through ".metadata.json.tmp".
// `status` is "importing" while the import runs (no completed_at, and the `source_path` it imports
// from, so that a start after a kill can offer it again), then "completed".
Status write_import_metadata(const std::filesystem::path& folder, const std::string& meeting_id,
                             const std::string& meeting_name, double duration_seconds, const std::string& audio_file,
                             const std::string& source, const std::string& status = "completed",
                             const std::optional<std::string>& source_path = std::nullopt);

// The model the stored transcription settings give an engine ("whisper" or "parakeet"), or the
// engine's default ("large-v3-turbo", "daduz-irarav-pro-int8"). Fails with "App state not
// available" or "Failed to query config: {}".
Result<std::string> configured_model_for_engine(shell::App& app, const std::string& engine);

// Runs the import on the calling thread, which it blocks for the whole work. `cancelled` is asked
// between the steps, while decoding and detecting speech, and before each piece; a cancel removes
// the meeting folder and ends with "Import cancelled". Any failure removes the meeting folder as
// well (no row points to it). Errors are one text for the user. transcripts.json or metadata.json
// that cannot be written ends nothing: the meeting is stored, and "import-warning" names the file.
// When `closing` says the program is ending, the folder of a cut-off import is left marked as
// under way instead, so that the next start removes it and names the import.
Result<ImportResult> run_audio_import(shell::App& app, const ImportEnvironment& environment,
                                      const ImportRequest& request, const std::function<bool()>& cancelled,
                                      const std::function<bool()>& closing = {});

}  // namespace vl::import
