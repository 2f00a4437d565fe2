/*
 * Turns the raw segment texts of a decode into one line, scores them by length and filters out
 * invented or looping text. The filter goes from coarse to fine: it first rejects whole texts,
 * then collapses repeated words and phrases, and finally judges how repetitive the remainder still
 * is. Words are handled as views into the string they were split from, so that string must outlive
 * them.
 */
#include "whisper_engine/transcript_text.hpp"

#include <algorithm>
#include <set>

#include "support/text.hpp"

namespace vl::whisper_engine {
namespace {

constexpr std::string_view kStockPhrases[] = {
    "thank you for watching", "thanks for watching", "like and subscribe", "music playing", "applause",
    "laughter",               "um um um",            "uh uh uh",           "ah ah ah"};

// Runs of characters between Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const auto d = text::decode_at(s, i);
    const bool space = text::is_whitespace(d.code_point);
    if (space && in_word) {
      words.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += d.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) words.push_back(s.substr(start));
  return words;
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string join_segment_texts(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    const std::string repaired = text::repair_utf8(segment);
    const auto trimmed = text::trim(repaired);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return std::string(text::trim(out));
}

float segments_confidence(const std::vector<std::string>& segments) {
  if (segments.empty()) return 0.0f;
  float sum = 0.0f;
  // A segment of 50 bytes scores 0.6, one of 90 bytes or more scores 1.0, and an empty one still
  // adds 0.1.
  for (const auto& s : segments) sum += std::min(static_cast<float>(s.size()) / 100.0f, 0.9f) + 0.1f;
  return sum / static_cast<float>(segments.size());
}

std::string clean_whisper_hallucinations(std::string_view input) {
  if (input.empty()) return {};
  const std::string lower = text::to_lower(input);
  // A phrase found anywhere discards the whole text, including the words around it.
  for (auto phrase : kStockPhrases)
    if (lower.find(phrase) != std::string::npos) return {};

  std::set<char32_t> distinct;
  for (std::size_t i = 0; i < input.size();) {
    const auto d = text::decode_at(input, i);
    distinct.insert(d.code_point);
    i += d.length;
  }
  // Spaces count as a distinct character: "ha ha ha ha" has 11 bytes and 3 distinct characters, so
  // it is dropped.
  if (input.size() >= 11 && distinct.size() <= 3) return {};

  auto words = split_words(input);
  if (words.size() < 3) return std::string(input);

  std::vector<std::string_view> collapsed;
  // Only neighbouring words that match exactly are merged; "The the" stays as it is.
  for (auto w : words)
    if (collapsed.empty() || collapsed.back() != w) collapsed.push_back(w);

  std::vector<std::string_view> emitted;
  if (collapsed.size() >= 4) {
    std::size_t f = 0;
    while (f < collapsed.size()) {
      const std::size_t remaining = collapsed.size() - f;
      bool matched = false;
      if (remaining >= 4) {
        // Tries phrases of 2 to 5 words, shortest first, and never longer than half of what is
        // left. "we go we go now" becomes "we go now".
        const std::size_t longest = std::clamp<std::size_t>(remaining / 2, 2, 5);
        for (std::size_t n = 2; n <= longest && !matched; ++n) {
          if (2 * n > remaining) break;
          if (std::equal(collapsed.begin() + f, collapsed.begin() + f + n, collapsed.begin() + f + n)) {
            emitted.insert(emitted.end(), collapsed.begin() + f, collapsed.begin() + f + n);
            // Skips both copies, so just one pair is folded at a time: a phrase said three times
            // in a row comes out twice.
            f += 2 * n;
            matched = true;
          }
        }
      }
      if (!matched) emitted.push_back(collapsed[f++]);
    }
  } else {
    emitted = collapsed;
  }

  const std::string joined = join(emitted);
  const auto final_words = split_words(joined);
  if (final_words.size() < 4) return joined;
  std::set<std::string> lowered;
  for (auto w : final_words) lowered.insert(text::to_lower(w));
  // The share of words that repeat an earlier one, ignoring case: 11 words with 3 distinct ones
  // give 8 / 11, about 0.73, and the text is dropped.
  const float ratio = static_cast<float>(final_words.size() - lowered.size()) / static_cast<float>(final_words.size());
  if (ratio > 0.7f) return {};
  return joined;
}

}  // namespace vl::whisper_engine
