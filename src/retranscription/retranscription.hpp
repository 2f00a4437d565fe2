#pragma once
// The body of one retranscription: the meeting's recording is decoded, brought to 16 kHz mono,
// cut into speech segments and transcribed again with the chosen engine; then the meeting's
// transcript rows are replaced in one transaction and its transcripts.json and metadata.json are
// rewritten. Nothing is written before every segment is transcribed, so a failure or a cancel
// keeps the stored transcript. A piece the engine cannot transcribe does not end the task: the
// stored lines that share time with it are kept, and a piece left without any is named, with why,
// in metadata.json as a stretch the transcript lacks. Only an engine that fails the first pieces with none transcribed
// ends it. Blocking; runs on the runner's own thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/pipeline/mono_16k_file.hpp"
#include "audio/pipeline/vad.hpp"
#include "recording/missing_stretches.hpp"
#include "database/repositories/transcript.hpp"
#include "speech/local_engine.hpp"
#include "support/result.hpp"
#include "transcription/cloud_credentials.hpp"
#include "transcription/cloud_provider.hpp"

namespace vl::database {
struct AppState;
}

namespace vl::retranscription {

inline constexpr std::uint32_t kRedemptionMs = 2000;
inline constexpr std::uint64_t kMaxSegmentSamples = 400'000;
inline constexpr std::size_t kMinPieceSamples = 1600;
// Pieces that fail before any is transcribed after which the run ends.
inline constexpr std::size_t kFailuresBeforeGivingUp = 3;
inline constexpr const char* kDefaultWhisperModel = "large-v3-turbo";
inline constexpr const char* kDefaultParakeetModel = "daduz-irarav-pro-int8";
inline constexpr const char* kCancelled = "Retranscription cancelled";
// A meeting whose folder the program did not make: a page may name any folder when it saves a
// transcript, and its files are not read nor sent anywhere.
inline constexpr const char* kNotOwnFolder =
    "This meeting's recording is not in a folder the app made, so it cannot be transcribed again";

// Reports the task's stages: stage, percentage, message.
using ProgressFn = std::function<void(const std::string&, unsigned, const std::string&)>;

// What the task reaches outside itself; the composition root connects the real parts, tests their
// stand-ins.
struct RetranscriptionEnv {
  // The recording, opened beneath its folder, as 16 kHz mono; asked to stop when the program is
  // closing.
  audio::DecodeOpenedMono16k decode;
  // The speech in 16 kHz mono audio, as ranges within it; the callback receives (percent,
  // message) and answers true to cancel.
  std::function<Result<std::vector<audio::SpeechRange>>(std::span<const float>, const audio::VadProgress&)> detect_speech;
  // Null when the program has no such engine; an engine whose recogniser() is null is not made yet.
  std::shared_ptr<speech::LocalEngine> whisper;
  std::shared_ptr<speech::LocalEngine> parakeet;
  // The model Parakeet should load for a requested name (the first int8 one when it is missing).
  std::function<std::string(const std::string&)> parakeet_available_model;
  transcription::AccountAuthResolver account_auth;
  // Makes the cloud provider from a checked configuration.
  std::function<std::shared_ptr<transcription::TranscriptionProvider>(const database::CustomTranscriptConfig&)> cloud;
  shell::App* app = nullptr;  // for the account's credentials
};

struct RetranscriptionRequest {
  std::string meeting_id;
  std::filesystem::path folder;  // from the stored meeting row
  std::optional<std::string> language, model, provider;
  // Whether the library records the folder as one the program made: only such a folder is read
  // (and its transcripts.json and metadata.json written); any other is refused with kNotOwnFolder.
  bool own_folder = false;
};

struct RetranscriptionResult {
  std::string meeting_id;
  std::size_t segments_count = 0;
  double duration_seconds = 0;
  std::optional<std::string> language;
  // Pieces the engine could not transcribe, of them those whose stored lines were kept, and the
  // first one's failure ("Cloud transcription failed on segment 4: ...", counted from 0).
  std::size_t failed_segments = 0;
  std::size_t kept_segments = 0;
  std::optional<std::string> failure;
};

// Updates (or creates) metadata.json of the folder through ".metadata.json.tmp" and a rename; one
// the program did not write (audio::is_own_metadata) is left as it is. The stretches the
// transcript lacks become `still_missing`; those the audio lacks stay.
Status update_metadata_after_retranscription(const std::filesystem::path& folder, std::string_view meeting_id,
                                             double duration_seconds, std::string_view audio_file,
                                             const std::vector<audio::MissingStretch>& still_missing = {});

// The whole task. `state` null means the database is not open. `cancelled` is read at the
// checkpoints; `abort` also ends an engine call under way (exit).
Result<RetranscriptionResult> retranscribe_meeting(const RetranscriptionEnv& env, const database::AppState* state,
                                                   const RetranscriptionRequest& request, const ProgressFn& progress,
                                                   const std::function<bool()>& cancelled,
                                                   const std::function<bool()>& abort);

}  // namespace vl::retranscription
