/*
 * Holds the biases and the detected language that carry over from one decode to the next. Decodes
 * read them through initial_prompt() and effective_language(), and report a detected language back
 * through vote_language(). Enough agreeing votes fix the language for "auto" until
 * clear_auto_language() resets it. Each value has its own lock, so a reader may see a new context
 * beside an old vocabulary.
 */
#include "whisper_engine/prompt_state.hpp"

#include "support/log.hpp"
#include "support/text.hpp"
#include "whisper_engine/engine_internal.hpp"

namespace vl::whisper_engine {

std::optional<std::string> clean_bias_text(std::optional<std::string> input, std::size_t limit) {
  if (!input) return std::nullopt;
  std::string s;
  s.reserve(input->size());
  for (char c : *input)
    if (c != '\0') s += c;
  // Trimming comes before the cut so that leading blanks do not use up the limit.
  std::string cut(text::truncate_chars(text::trim(s), limit));
  if (cut.empty()) return std::nullopt;
  return cut;
}

std::optional<std::string> PromptState::initial_prompt() const {
  auto context = context_bias_.get();
  auto vocabulary = vocabulary_bias_.get();
  if (context && vocabulary) return fmt::format("{}, {}", *context, *vocabulary);
  if (context) return context;
  return vocabulary;
}

void PromptState::store_context_bias(std::optional<std::string> input) {
  auto cleaned = clean_bias_text(std::move(input), 600);
  if (cleaned) log::info(kEngineTarget, "Whisper context bias set ({} chars)", cleaned->size());
  else log::info(kEngineTarget, "Whisper context bias cleared");
  context_bias_.set(std::move(cleaned));
}

void PromptState::store_vocabulary_bias(const std::vector<std::string>& terms) {
  std::optional<std::string> joined;
  if (!terms.empty()) {
    std::string all;
    for (const auto& t : terms) {
      if (!all.empty()) all += ", ";
      all += t;
    }
    // An empty list never gets here and leaves none, which clears the stored bias.
    joined = std::move(all);
  }
  auto cleaned = clean_bias_text(std::move(joined), 400);
  if (cleaned) log::info(kEngineTarget, "Whisper vocabulary bias set ({} chars)", cleaned->size());
  else log::info(kEngineTarget, "Whisper vocabulary bias cleared");
  vocabulary_bias_.set(std::move(cleaned));
}

LanguageChoice PromptState::effective_language(const std::optional<std::string>& language) const {
  if (!language || *language == "auto")
    return {auto_language_.read([](const AutoLanguageLock& l) { return l.locked_language; }), false};
  // Translation ignores the lock: the language stays none, so it is detected for each decode.
  if (*language == "auto-translate") return {std::nullopt, true};
  return {*language, false};
}

void PromptState::vote_language(double duration, const char* code) {
  if (duration < 1.5) return;
  if (!code) return;
  // Counting and locking happen in one write, so concurrent votes cannot both take the lock.
  auto_language_.write([&](AutoLanguageLock& lock) {
    if (lock.locked_language) return;
    // Votes need not be consecutive: "en", "de", "en" locks "en" on the third call.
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

void PromptState::clear_auto_language() {
  auto_language_.write([](AutoLanguageLock& lock) {
    if (lock.locked_language || !lock.votes.empty()) log::info(kEngineTarget, "Whisper auto-language lock cleared");
    // Votes are dropped with the lock, so a single old vote cannot help decide the next language.
    lock = AutoLanguageLock{};
  });
}

}  // namespace vl::whisper_engine
