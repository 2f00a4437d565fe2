#include "transcription/segment.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "audio/pipeline/conversion.hpp"
#include "transcription/cloud_provider.hpp"
#include "transcription/vocabulary.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "shell/app.hpp"
#include "transcription/transcription_service.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::audio::transcription::worker";
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kMinimumSamples = 1600;
constexpr std::string_view kWordMark = "\xE2\x96\x81";

// The vocabulary hands the word mark on as a space; a raw mark counts the same.
std::size_t leading_word_mark(std::string_view piece) {
  if (piece.substr(0, kWordMark.size()) == kWordMark) return kWordMark.size();
  if (!piece.empty() && piece.front() == ' ') return 1;
  return 0;
}

// What an engine answered, before the shared clean-up.
struct EngineAnswer {
  std::string text;
  std::optional<float> confidence;
  bool partial = false;
  std::vector<SegmentWord> words;
};

Result<EngineAnswer> run_whisper(const TranscriptionEngine& engine, std::vector<float> samples,
                                 const std::optional<std::string>& language) {
  auto out = engine.whisper()->transcribe_audio_with_confidence(std::move(samples), language);
  if (!out) return out.error();
  return EngineAnswer{std::move(out->text), out->confidence, out->partial, {}};
}

// The model lock is held exclusively from the check for a model until the words are grouped.
Result<EngineAnswer> run_parakeet(const TranscriptionEngine& engine, std::vector<float> samples,
                                  const std::optional<std::string>& language) {
  const std::string ui_language = engine.parakeet()->ui_language();
  auto& model = engine.parakeet()->current_model();
  std::unique_lock lock(model.mutex);
  if (!model.value) return fail("No Parakeet model loaded. Please load a model first.");
  auto out = model.value->transcribe(std::move(samples), language, ui_language);
  if (!out) return fail("Parakeet transcription failed: " + out.error_text());
  return EngineAnswer{std::move(out->text), std::nullopt, false, group_token_words(out->tokens, out->timestamps)};
}

TranscriptionOutcome<EngineAnswer> run_provider(const TranscriptionEngine& engine, std::vector<float> samples,
                                                const std::optional<std::string>& language) {
  auto out = engine.provider()->transcribe(std::move(samples), language);
  if (!out) return out.error();
  EngineAnswer answer{std::move(out->text), out->confidence, out->is_partial, {}};
  for (auto& [word, start] : out->words) answer.words.push_back({std::move(word), start});
  return answer;
}

}  // namespace

std::vector<SegmentWord> group_token_words(const std::vector<std::string>& tokens, const std::vector<float>& times) {
  std::vector<SegmentWord> words;
  const std::size_t n = std::min(tokens.size(), times.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view piece = tokens[i];
    const bool starts_word = leading_word_mark(piece) > 0;
    while (const std::size_t mark = leading_word_mark(piece)) piece.remove_prefix(mark);
    if (piece.empty()) continue;
    if (starts_word || words.empty())
      words.push_back({std::string(piece), static_cast<double>(times[i])});
    else
      words.back().text += piece;
  }
  return words;
}

bool is_hallucinated_transcript(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;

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
  if (words.size() >= 4 && std::all_of(words.begin(), words.end(), [&](std::string_view w) { return w == words[0]; }))
    return true;

  if (chars.size() < 8) return false;
  std::map<char32_t, std::size_t> counts;
  for (char32_t c : chars) ++counts[c];
  if (counts.size() < 3) return true;
  std::size_t most = 0;
  for (const auto& [c, n] : counts) most = std::max(most, n);
  return static_cast<float>(most) / static_cast<float>(chars.size()) >= 0.8f;
}

TranscriptionOutcome<SegmentTranscript> transcribe_segment(audio::PipelineAudioChunk segment,
                                                           const TranscriptionEngine& engine,
                                                           const TranscriptionService& service, shell::App& app) {
  const std::uint64_t id = segment.chunk_id;
  std::vector<float> samples = segment.sample_rate == kRate
                                   ? std::move(segment.data)
                                   : audio::resample_or_passthrough(segment.data, segment.sample_rate, kRate);
  if (samples.empty()) {
    log::warn(kTarget, "Audio chunk {} is empty, skipping transcription", id);
    return TranscriptionError::audio_too_short(0, kMinimumSamples);
  }
  float energy = 0.0f;
  for (float s : samples) energy += s * s;
  energy /= static_cast<float>(samples.size());
  log::info(kTarget, "Transcribing chunk {} ({} samples, mean energy {:.6f})", id, samples.size(), energy);

  const std::optional<std::string> language = service.language_preference();
  std::optional<TranscriptionError> failure;
  std::string failure_log;  // the engine's own text for the local engines
  EngineAnswer answer;
  std::string engine_name;
  switch (engine.kind()) {
    case TranscriptionEngine::Kind::Whisper: {
      engine_name = "Whisper";
      auto out = run_whisper(engine, std::move(samples), language);
      if (out) answer = std::move(*out);
      else failure = TranscriptionError::engine_failed(failure_log = out.error_text());
      break;
    }
    case TranscriptionEngine::Kind::Parakeet: {
      engine_name = "Parakeet";
      auto out = run_parakeet(engine, std::move(samples), language);
      if (out) answer = std::move(*out);
      else failure = TranscriptionError::engine_failed(failure_log = out.error_text());
      break;
    }
    case TranscriptionEngine::Kind::Provider: {
      engine_name = engine.display_name();
      auto out = run_provider(engine, std::move(samples), language);
      if (out) answer = std::move(*out);
      else failure_log = (failure = out.error())->text();
      break;
    }
  }

  if (failure) {
    const std::string text = failure->text();
    log::error(kTarget, "{} transcription failed for chunk {}: {}", engine_name, id, failure_log);
    app.emit("transcription-error",
             nlohmann::json{{"actionable", false}, {"error", text}, {"userMessage", "Transcription failed: " + text}});
    return *failure;
  }

  SegmentTranscript result;
  result.confidence = answer.confidence;
  result.partial = answer.partial;
  result.text = service.apply_recording_vocabulary(text::trim(answer.text));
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
  result.words = std::move(answer.words);
  return result;
}

}  // namespace vl::transcription
