/*
 * Cleans the meeting context and the vocabulary terms and joins them into one prompt for
 * WhisperEngine. Both setters pass their text through clean_bias_text() before storing it, so
 * initial_prompt() only has to combine what is present. Text that cleans to nothing is stored as
 * none, which clears that bias.
 */
#include "support/log.hpp"
#include "support/text.hpp"
#include "whisper_engine/engine_internal.hpp"

namespace vl::whisper_engine {

std::optional<std::string> clean_bias_text(std::optional<std::string> input, std::size_t limit) {
  if (!input) return std::nullopt;
  std::string s;
  s.reserve(input->size());
  // NULs go before trimming, so blanks that sat behind one are trimmed too.
  for (char c : *input)
    if (c != '\0') s += c;
  std::string cut(text::truncate_chars(text::trim(s), limit));
  if (cut.empty()) return std::nullopt;
  return cut;
}

std::optional<std::string> WhisperEngine::initial_prompt() const {
  auto context = context_bias_.get();
  auto vocabulary = vocabulary_bias_.get();
  // Context comes first: "Budget review" and "churn, margin" give "Budget review, churn, margin".
  if (context && vocabulary) return fmt::format("{}, {}", *context, *vocabulary);
  if (context) return context;
  return vocabulary;
}

void WhisperEngine::store_context_bias(std::optional<std::string> input) {
  auto cleaned = clean_bias_text(std::move(input), 600);
  if (cleaned) log::info(kEngineTarget, "Whisper context bias set ({} chars)", cleaned->size());
  else log::info(kEngineTarget, "Whisper context bias cleared");
  context_bias_.set(std::move(cleaned));
}

void WhisperEngine::store_vocabulary_bias(const std::vector<std::string>& terms) {
  std::optional<std::string> joined;
  if (!terms.empty()) {
    std::string all;
    for (const auto& t : terms) {
      // Testing the text so far, not the index, keeps a leading empty term from producing a
      // separator.
      if (!all.empty()) all += ", ";
      all += t;
    }
    joined = std::move(all);
  }
  auto cleaned = clean_bias_text(std::move(joined), 400);
  if (cleaned) log::info(kEngineTarget, "Whisper vocabulary bias set ({} chars)", cleaned->size());
  else log::info(kEngineTarget, "Whisper vocabulary bias cleared");
  vocabulary_bias_.set(std::move(cleaned));
}

}  // namespace vl::whisper_engine
