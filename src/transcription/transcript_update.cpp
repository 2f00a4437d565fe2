/*
 * Converts the live transcript records to and from JSON and packs the error details of a
 * transcription call into one integer code. Each record's writer and reader name the same keys in
 * the same order, and have to change together. For errors, the factory functions build the code,
 * kind_of and fault_of take it apart, and missing_reason turns the result into the word stored for
 * a stretch without transcript.
 */
#include "transcription/transcript_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "support/json.hpp"
#include "transcription/transcript_channel.hpp"

namespace vl::transcription {
namespace {

// JSON has no NaN or infinity. Such a value does not survive a round trip, since from_json refuses
// null for a number.
nlohmann::ordered_json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// The double whose shortest text is the float's shortest text, so 0.85f is written as 0.85.
nlohmann::ordered_json number(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Plain widening of 0.85f to double would be written as 0.8500000238418579.
  return json::f32(value).get<double>();
}

}  // namespace

nlohmann::ordered_json WordTiming::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["w"] = w;
  j["s"] = number(s);
  j["e"] = number(e);
  return j;
}

Result<WordTiming> WordTiming::from_json(const nlohmann::json& value) {
  WordTiming t;
  // VL_TRY returns the error at once, so a partly filled `t` never reaches the caller. The order
  // of the fields is also the order of the array form.
  VL_TRY(json::read_record(value, "WordTiming", {json::field("w", t.w), json::field("s", t.s), json::field("e", t.e)}));
  return t;
}

nlohmann::ordered_json TranscriptUpdate::to_json() const {
  // Keys come out in the order they are assigned, so moving a line changes the output and breaks
  // the match with the field list in from_json.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["text"] = text;
  j["timestamp"] = timestamp;
  j["source"] = source;
  j["sequence_id"] = sequence_id;
  j["chunk_start_time"] = number(chunk_start_time);
  j["is_partial"] = is_partial;
  j["confidence"] = number(confidence);
  j["audio_start_time"] = number(audio_start_time);
  j["audio_end_time"] = number(audio_end_time);
  j["duration"] = number(duration);
  j["speaker"] = speaker ? nlohmann::ordered_json(*speaker) : nlohmann::ordered_json(nullptr);
  // Starting from an explicit array makes a segment without words come out as [] rather than null,
  // which from_json would refuse.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& word : words) list.push_back(word.to_json());
  j["words"] = std::move(list);
  return j;
}

std::string TranscriptUpdate::to_json_text() const { return json::dump_compact(to_json()); }

Result<TranscriptUpdate> TranscriptUpdate::from_json(const nlohmann::json& value) {
  TranscriptUpdate u;
  // The position of a field matters for the array form, and its name for the object form. A new
  // field belongs at the same place here, in to_json and in the struct.
  VL_TRY(json::read_record(
      value, "TranscriptUpdate",
      {json::field("text", u.text), json::field("timestamp", u.timestamp), json::field("source", u.source),
       json::field("sequence_id", u.sequence_id), json::field("chunk_start_time", u.chunk_start_time),
       json::field("is_partial", u.is_partial), json::field("confidence", u.confidence),
       json::field("audio_start_time", u.audio_start_time), json::field("audio_end_time", u.audio_end_time),
       json::field("duration", u.duration), json::field("speaker", u.speaker), json::field("words", u.words)}));
  return u;
}

namespace {

// The kind sits in the low byte of the code, a service's fault above it.
constexpr int kKindMask = 0xff;
// A busy service gives kind 3 and fault 7, so the code is 3 + 7 * 256 = 1795; the mask returns 3
// and the shift returns 7.
constexpr int kFaultShift = 8;

Error with_kind(std::string text, TranscriptionError::Kind kind) { return Error(std::move(text), static_cast<int>(kind)); }

}  // namespace

Error TranscriptionError::model_not_loaded() { return with_kind("No transcription model is loaded", Kind::ModelNotLoaded); }

Error TranscriptionError::audio_too_short(std::size_t samples, std::size_t minimum) {
  return with_kind(fmt::format("Audio too short: {} samples (minimum {})", samples, minimum), Kind::AudioTooShort);
}

// Shares its kind with audio_too_short, so nothing_sent is true for it and missing_reason gives no
// reason: silence is skipped, not recorded as lost.
Error TranscriptionError::silent_audio(std::size_t samples, float peak) {
  return with_kind(fmt::format("Silent audio: {} samples (peak {:.4f}), nothing to transcribe", samples, peak),
                   Kind::AudioTooShort);
}

Error TranscriptionError::engine_failed(const std::string& message, Fault fault) {
  Error error = with_kind(fmt::format("Transcription engine failed: {}", message), Kind::EngineFailed);
  // The bits above the low byte are still zero here, so the OR simply adds the fault. Fault::None
  // adds nothing and leaves the plain kind, 3.
  error.code |= static_cast<int>(fault) << kFaultShift;
  return error;
}

Error TranscriptionError::unsupported_language(const std::string& language) {
  return with_kind(fmt::format("Language '{}' is not supported by this provider", language), Kind::UnsupportedLanguage);
}

std::optional<TranscriptionError::Kind> TranscriptionError::kind_of(const Error& error) {
  const int kind = error.code & kKindMask;
  // The sign is tested separately because masking could make a negative code look valid: -253 &
  // 0xff is 3, the value of EngineFailed.
  if (error.code < 0 || kind < static_cast<int>(Kind::ModelNotLoaded) || kind > static_cast<int>(Kind::UnsupportedLanguage))
    return std::nullopt;
  // Only EngineFailed may carry anything above the low byte. A code of 258 masks to 2,
  // AudioTooShort, but is not equal to 2, so it counts as an error made elsewhere.
  if (kind != static_cast<int>(Kind::EngineFailed) && error.code != kind) return std::nullopt;
  return static_cast<Kind>(kind);
}

TranscriptionError::Fault TranscriptionError::fault_of(const Error& error) {
  if (kind_of(error) != Kind::EngineFailed) return Fault::None;
  const int fault = error.code >> kFaultShift;
  // Unreadable has to stay the last enumerator for this bound to hold. A code of 2819 would mean
  // fault 11, so it reads as None while its kind is still EngineFailed.
  if (fault < 0 || fault > static_cast<int>(Fault::Unreadable)) return Fault::None;
  return static_cast<Fault>(fault);
}

// No reason comes back in two different cases, an error made elsewhere and audio that was never
// sent; nothing_sent tells them apart.
std::optional<std::string> TranscriptionError::missing_reason(const Error& error) {
  const auto kind = kind_of(error);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::ModelNotLoaded: return std::string(kModelNotLoadedReason);
    case Kind::AudioTooShort: return std::nullopt;
    case Kind::UnsupportedLanguage: return std::string(kUnsupportedLanguageReason);
    case Kind::EngineFailed: break;
  }
  // Without a default label, compilers can warn when a new Fault has no case here. The return
  // after the switch gives the general engine reason for a value that matches none.
  switch (fault_of(error)) {
    case Fault::None: return std::string(kEngineFailedReason);
    case Fault::Stalled: return std::string(kStalledReason);
    case Fault::TimedOut: return std::string(kTimedOutReason);
    case Fault::Unreachable: return std::string(kUnreachableReason);
    case Fault::ConnectionLost: return std::string(kConnectionLostReason);
    case Fault::KeyRefused: return std::string(kKeyRefusedReason);
    case Fault::NotFound: return std::string(kNotFoundReason);
    case Fault::Busy: return std::string(kBusyReason);
    case Fault::ServerError: return std::string(kServerErrorReason);
    case Fault::Refused: return std::string(kRefusedReason);
    case Fault::Unreadable: return std::string(kUnreadableReason);
  }
  return std::string(kEngineFailedReason);
}

}  // namespace vl::transcription
