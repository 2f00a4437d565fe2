/*
 * Joins sub-word pieces into timed words. Pieces " hel", "lo", " you" starting at 0.0, 0.2 and 0.5
 * give "hello" at 0.0 and "you" at 0.5.
 */
#include "speech/words.hpp"

#include <algorithm>
#include <string_view>

namespace vl::speech {
namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";

// The vocabulary hands the word mark on as a space; a raw mark counts the same.
std::size_t leading_word_mark(std::string_view piece) {
  if (piece.substr(0, kWordMark.size()) == kWordMark) return kWordMark.size();
  if (!piece.empty() && piece.front() == ' ') return 1;
  return 0;
}

}  // namespace

std::vector<RecognisedWord> group_token_words(const std::vector<std::string>& pieces, const std::vector<float>& starts) {
  std::vector<RecognisedWord> words;
  const std::size_t n = std::min(pieces.size(), starts.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view piece = pieces[i];
    // Noted before the loop strips the marks, after which the piece no longer shows it.
    const bool starts_word = leading_word_mark(piece) > 0;
    while (const std::size_t mark = leading_word_mark(piece)) piece.remove_prefix(mark);
    if (piece.empty()) continue;
    // The first piece with text opens a word even without a mark, as there is none to extend.
    if (starts_word || words.empty())
      words.push_back({std::string(piece), static_cast<double>(starts[i])});
    else
      words.back().text += piece;
  }
  return words;
}

}  // namespace vl::speech
