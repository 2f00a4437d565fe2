/*
 * Turns one piece of recorded audio into text worth keeping. The samples are brought to 16 kHz and
 * handed to the engine's recogniser; its answer is trimmed, corrected with the vocabulary and
 * tested for repetition before the words are attached. A failed recognition leaves as an Error,
 * while a discarded text is a success with empty text. Language and vocabulary are read from the
 * service on each call, so nothing is kept here between segments.
 */
#include "transcription/segment.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "audio/pipeline/conversion.hpp"
#include "transcription/vocabulary.hpp"
#include "shell/app.hpp"
#include "transcription/transcription_service.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::audio::transcription::worker";
constexpr std::uint32_t kRate = 16000;
// 0.1 s at 16 kHz. It is only quoted in the error for a segment without samples; a short segment
// that has some still goes to the engine.
constexpr std::size_t kMinimumSamples = 1600;

}  // namespace

bool is_hallucinated_transcript(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;

  // The words are views into `trimmed`. Characters are decoded code points rather than bytes, so a
  // letter of several bytes counts once in the ratios below.
  std::vector<std::string_view> words;
  std::vector<char32_t> chars;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto c = text::decode_at(trimmed, pos);
    chars.push_back(c.code_point);
    if (text::is_whitespace(c.code_point)) {
      if (word_start != std::string_view::npos) words.push_back(trimmed.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += c.length;
  }
  if (word_start != std::string_view::npos) words.push_back(trimmed.substr(word_start));
  // "yes yes yes yes" is caught here, "yes yes yes" is not. The comparison is exact, so a
  // different letter case or a trailing comma makes a word distinct.
  if (words.size() >= 4 && std::all_of(words.begin(), words.end(), [&](std::string_view w) { return w == words[0]; }))
    return true;

  // Spaces count as characters. Shorter texts pass because brief real answers repeat letters
  // easily.
  if (chars.size() < 8) return false;
  std::map<char32_t, std::size_t> counts;
  for (char32_t c : chars) ++counts[c];
  if (counts.size() < 3) return true;
  std::size_t most = 0;
  for (const auto& [c, n] : counts) most = std::max(most, n);
  // "aaaaaaaabc" has three distinct characters, so it gets this far, and is discarded because 8 of
  // 10 reaches the limit exactly.
  return static_cast<float>(most) / static_cast<float>(chars.size()) >= 0.8f;
}

Result<SegmentTranscript> transcribe_segment(audio::PipelineAudioChunk segment, const TranscriptionEngine& engine,
                                             const TranscriptionService& service, shell::App& app,
                                             rt::CancelToken abort, bool report_failure) {
  const std::uint64_t id = segment.chunk_id;
  // At 16 kHz the buffer is moved rather than copied, so `segment.data` must not be read after
  // this.
  std::vector<float> samples = segment.sample_rate == kRate
                                   ? std::move(segment.data)
                                   : audio::resample_or_passthrough(segment.data, segment.sample_rate, kRate);
  // Tested after the conversion, so it also catches audio that resamples to nothing, and it keeps
  // the division by the sample count below from dividing by zero.
  if (samples.empty()) {
    log::warn(kTarget, "Audio chunk {} is empty, skipping transcription", id);
    return TranscriptionError::audio_too_short(0, kMinimumSamples);
  }
  float energy = 0.0f;
  for (float s : samples) energy += s * s;
  energy /= static_cast<float>(samples.size());
  log::info(kTarget, "Transcribing chunk {} ({} samples, mean energy {:.6f})", id, samples.size(), energy);

  speech::RecognitionParams params;
  params.language = service.language_preference();
  const bool local = engine.kind() != TranscriptionEngine::Kind::Provider;
  // Only a provider's call gets the abort callback; a local engine is given none and runs to its
  // end. The token is captured by value, so the callback does not depend on this function's
  // parameter.
  if (!local) params.should_abort = [abort] { return abort.is_cancelled(); };
  std::string engine_name = engine.kind() == TranscriptionEngine::Kind::Whisper    ? "Whisper"
                            : engine.kind() == TranscriptionEngine::Kind::Parakeet ? "Parakeet"
                                                                                  : engine.display_name();
  auto answer = engine.recogniser().recognise(std::move(samples), params);
  if (!answer) {
    // The log keeps a local engine's own text; the interface reads the kind's.
    const Error failure = local ? TranscriptionError::engine_failed(answer.error_text()) : answer.error();
    const std::string& text = failure.message;
    log::error(kTarget, "{} transcription failed for chunk {}: {}", engine_name, id, answer.error_text());
    if (report_failure)
      app.emit("transcription-error",
               nlohmann::json{{"actionable", false}, {"error", text}, {"userMessage", "Transcription failed: " + text}});
    return failure;
  }

  SegmentTranscript result;
  result.confidence = answer->confidence;
  result.partial = answer->partial;
  result.text = service.apply_recording_vocabulary(text::trim(answer->text));
  // The test sees the corrected text, so vocabulary replacements can affect its outcome. A
  // discarded segment keeps its confidence and partial flag but has no text and no words.
  if (is_hallucinated_transcript(result.text)) {
    log::info(kTarget, "Discarded chunk {} as a hallucination: '{}'", id, result.text);
    result.text.clear();
    return result;
  }
  if (result.text.empty()) return result;
  if (engine.kind() == TranscriptionEngine::Kind::Parakeet)
    log::info(kTarget, "{} completed chunk {}: '{}'", engine_name, id, result.text);
  else
    log::info(kTarget, "{} completed chunk {}: '{}' ({}, partial: {})", engine_name, id, result.text,
              result.confidence ? fmt::format("confidence {:.2f}", *result.confidence) : std::string("no confidence"),
              result.partial);
  // The words are passed on as the engine gave them; the vocabulary correction touched only
  // `text`, so the two may be spelled differently.
  result.words = std::move(answer->words);
  return result;
}

}  // namespace vl::transcription
