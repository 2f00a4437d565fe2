#include <algorithm>
#include <atomic>

#include "support/log.hpp"
#include "whisper_engine/engine_internal.hpp"
#include "whisper_engine/transcript_text.hpp"

namespace vl::whisper_engine {
namespace {

constexpr int kSampleRate = 16000;

// whisper.cpp takes C strings; a NUL inside would silently cut the text, so it is dropped.
std::string without_nul(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

struct StateCloser {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// Carries the caller's check into whisper.cpp's C callback and remembers whether it fired, so an
// aborted decode is told apart from a failed one. ggml may ask from more than one of its threads.
struct AbortProbe {
  const AbortCheck* check;
  std::atomic<bool> fired{false};
};

bool ask_abort(void* data) noexcept {
  auto* probe = static_cast<AbortProbe*>(data);
  try {
    if ((*probe->check)()) probe->fired = true;
  } catch (...) {
    probe->fired = true;  // a check that cannot answer ends the decode rather than throw into C
  }
  return probe->fired;
}

}  // namespace

Result<WhisperEngine::Decoded> WhisperEngine::decode(const std::vector<float>& samples,
                                                     const std::optional<std::string>& language,
                                                     const std::function<void(double)>& before_decode,
                                                     const AbortCheck& should_abort) {
  return current_context_.read([&](const std::shared_ptr<Context>& context) -> Result<Decoded> {
    if (!context) return fail("No model loaded. Please load a model first.");
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 2;
    params.beam_search.patience = 1.0f;
    params.no_timestamps = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = true;
    params.max_len = 200;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.temperature = 0.0f;
    params.max_initial_ts = 1.0f;
    params.temperature_inc = 0.2f;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.55f;

    const bool auto_call = !language || *language == "auto";
    const LanguageChoice choice = effective_language(language);
    std::string language_text;
    if (choice.language) {
      language_text = without_nul(*choice.language);
      params.language = language_text.c_str();
    } else {
      params.language = nullptr;
    }
    params.translate = choice.translate;
    std::string prompt;
    if (auto p = initial_prompt()) {
      prompt = without_nul(*p);
      params.initial_prompt = prompt.c_str();
    }
    const double duration = static_cast<double>(samples.size()) / kSampleRate;
    if (before_decode) before_decode(duration);

    AbortProbe probe{&should_abort};
    if (should_abort) {
      params.abort_callback = ask_abort;
      params.abort_callback_user_data = &probe;
    }

    std::unique_ptr<whisper_state, StateCloser> state(whisper_init_state(context->ctx));
    if (!state) return fail("Failed to create a new whisper context.");
    if (samples.empty()) return fail("Input sample buffer was empty.");
    const int code = whisper_full_with_state(context->ctx, state.get(), params, samples.data(),
                                             static_cast<int>(samples.size()));
    if (probe.fired) return fail(kTranscriptionAborted);
    if (code < 0) return fail(fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code));
    if (auto_call) lock_auto_language(duration, whisper_full_lang_id_from_state(state.get()));

    std::vector<std::string> segments;
    const int count = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < count; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
      if (text) segments.emplace_back(text);
    }
    std::string raw = join_segment_texts(segments);
    std::string text = clean_whisper_hallucinations(raw);
    return Decoded{std::move(raw), std::move(text), segments_confidence(segments)};
  });
}

Result<std::string> WhisperEngine::transcribe_audio(std::vector<float> samples, std::optional<std::string> language,
                                                    const AbortCheck& should_abort) {
  std::uint64_t number = 0;
  double seconds = 0;
  auto before = [&](double duration) {
    seconds = duration;
    bool may_log_start = true;
    bool warn = false;
    if (duration < 1.0) {
      const bool was_short = short_audio_mode_.get();
      warn = short_audio_warned_.write([](bool& warned) { return !std::exchange(warned, true); });
      may_log_start = !was_short;
      short_audio_mode_.set(true);
    } else {
      if (short_audio_mode_.get()) {
        log::info(kEngineTarget, "Audio duration normalized, resuming transcription");
        short_audio_warned_.set(false);
      }
      short_audio_mode_.set(false);
    }
    if (warn)
      log::warn(kEngineTarget,
                "Audio duration is short ({:.1f}s < 1.0s). Consider padding the input audio with silence. Further "
                "short audio warnings will be suppressed.",
                duration);
    number = transcription_count_.write([](std::uint64_t& n) { return ++n; });
    if (may_log_start && (number % 10 == 0 || duration > 10.0))
      log::info(kEngineTarget, "Starting transcription #{} of {} samples ({:.1f}s duration)", number, samples.size(),
                duration);
  };
  auto decoded = decode(samples, language, before, should_abort);
  if (!decoded) return decoded.error();
  const std::string& cleaned = decoded->text;
  if (!cleaned.empty()) {
    if (decoded->raw != cleaned)
      log::info(kEngineTarget, "Cleaned repetitive transcription #{}: '{}' -> '{}'", number, decoded->raw, cleaned);
    if (number % 5 == 0 || cleaned.size() > 50 || seconds > 10.0)
      log::info(kEngineTarget, "Transcription #{} result: '{}'", number, cleaned);
  }
  return cleaned;
}

Result<TranscriptWithConfidence> WhisperEngine::transcribe_audio_with_confidence(std::vector<float> samples,
                                                                                 std::optional<std::string> language) {
  const double duration = static_cast<double>(samples.size()) / kSampleRate;
  auto decoded = decode(samples, language, nullptr);
  if (!decoded) return decoded.error();
  return TranscriptWithConfidence{decoded->text, decoded->confidence, duration < 15.0};
}

LanguageChoice WhisperEngine::effective_language(const std::optional<std::string>& language) const {
  if (!language || *language == "auto")
    return {auto_language_.read([](const AutoLanguageLock& l) { return l.locked_language; }), false};
  if (*language == "auto-translate") return {std::nullopt, true};
  return {*language, false};
}

void WhisperEngine::lock_auto_language(double duration, int language_id) {
  if (duration < 1.5) return;
  const char* code = whisper_lang_str(language_id);
  if (!code) return;
  auto_language_.write([&](AutoLanguageLock& lock) {
    if (lock.locked_language) return;
    const std::uint32_t c = ++lock.votes[code];
    if (c < 2) {
      log::debug(kEngineTarget, "Whisper auto-language vote: '{}' ({}/{})", code, c, 2);
      return;
    }
    log::info(kEngineTarget,
              "Whisper auto-language locked to '{}' after {} agreeing segments — later segments are transcribed in "
              "this language instead of being re-detected individually",
              code, c);
    lock.locked_language = code;
    lock.votes.clear();
  });
}

void WhisperEngine::clear_auto_language() {
  auto_language_.write([](AutoLanguageLock& lock) {
    if (lock.locked_language || !lock.votes.empty()) log::info(kEngineTarget, "Whisper auto-language lock cleared");
    lock = AutoLanguageLock{};
  });
}

}  // namespace vl::whisper_engine
