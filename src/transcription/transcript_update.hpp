#pragma once
// The records of the live transcription path: one transcribed segment as the interface and the
// transcript file receive it, its word timings, and the error kinds of one transcription call.
// Plain values; safe to copy between threads.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::transcription {

// One recognised word; its one-letter keys are the compact word-timing form.
struct WordTiming {
  std::string w;   // the word as recognised (may carry punctuation)
  double s = 0.0;  // start in recording time, seconds
  double e = 0.0;  // end in recording time, seconds

  // {"w":..,"s":..,"e":..}; a non-finite time is written as null.
  nlohmann::ordered_json to_json() const;
  // An object by key or an array of the three values; errors name "struct WordTiming".
  static Result<WordTiming> from_json(const nlohmann::json& value);
};

// One transcribed speech segment, the payload of "transcript-update". Field order is key order.
struct TranscriptUpdate {
  std::string text;
  std::string timestamp;  // "HH:MM:SS", UTC
  std::string source;     // "Audio" on the recording path
  std::uint64_t sequence_id = 0;
  double chunk_start_time = 0.0;
  bool is_partial = false;
  float confidence = 0.85f;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::optional<std::string> speaker;
  std::vector<WordTiming> words;

  // Every key always present, in field order; speaker null when none; non-finite numbers null;
  // confidence in the shortest form of its 32-bit value.
  nlohmann::ordered_json to_json() const;
  // The compact text of to_json() (no spaces or line breaks).
  std::string to_json_text() const;

  // An object (keys in any order, unknown keys ignored) or an array of the twelve values in field
  // order. A repeated key, a missing required key, a null outside `speaker`, a negative or
  // fractional sequence_id, or a wrong type fails; errors name "struct TranscriptUpdate".
  static Result<TranscriptUpdate> from_json(const nlohmann::json& value);
};

// The error kinds of one transcription call, carried as the code of its Error; the texts are
// "No transcription model is loaded", "Audio too short: {} samples (minimum {})",
// "Silent audio: {} samples (peak {:.4f}), nothing to transcribe",
// "Transcription engine failed: {}" and "Language '{}' is not supported by this provider".
struct TranscriptionError {
  // AudioTooShort: audio a service is never sent (too short, or silent).
  enum class Kind { ModelNotLoaded = 1, AudioTooShort, EngineFailed, UnsupportedLanguage };
  // What a remote service did when its EngineFailed error came from it (none for any other).
  enum class Fault {
    None = 0,
    Stalled,         // nothing came for the stall limit
    TimedOut,        // the whole request took too long
    Unreachable,     // no connection (a server down, a wrong address)
    ConnectionLost,  // the connection broke before the answer was whole
    KeyRefused,      // 401 or 403
    NotFound,        // 404 or 405
    Busy,            // 429
    ServerError,     // 5xx
    Refused,         // any other status outside 2xx
    Unreadable,      // an answer that is not one
  };

  static Error model_not_loaded();
  static Error audio_too_short(std::size_t samples, std::size_t minimum);
  // Of kind AudioTooShort.
  static Error silent_audio(std::size_t samples, float peak);
  static Error engine_failed(const std::string& message, Fault fault = Fault::None);
  static Error unsupported_language(const std::string& language);

  // The kind of an error made above; none for any other error.
  static std::optional<Kind> kind_of(const Error& error);
  static Fault fault_of(const Error& error);
  // Why a stretch that `error` left without transcript lacks it, as metadata.json keeps it (one of
  // the reasons in transcript_channel.hpp); none for an error made elsewhere.
  static std::optional<std::string> missing_reason(const Error& error);
  // A piece that was never sent because nothing in it could be transcribed (too short or
  // silent): nothing was said there, so it is skipped rather than failed.
  static bool nothing_sent(const Error& error) { return kind_of(error) == Kind::AudioTooShort; }
};

}  // namespace vl::transcription
