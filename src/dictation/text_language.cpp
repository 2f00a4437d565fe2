/*
 * Picks the rule language of a take and answers two questions about it. A given language passes
 * straight through; otherwise the lower-cased transcript is first compared as a whole with fixed
 * command phrases, then split into words whose marker hits are counted per language. The result
 * feeds the two predicates, and uses_german_rules tests only two letters, so ask it after
 * supports_text_rules has said yes.
 */
#include "dictation/text_language.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/text.hpp"

namespace vl::dictation {
namespace {

// A take that is nothing but one of these phrases says its language by itself.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kWholeTakePhrases{{
    {"comma", "en"},
    {"new line", "en"},
    {"full stop", "en"},
    {"scratch that", "en"},
    {"new paragraph", "en"},
    {"question mark", "en"},
    {"exclamation mark", "en"},
    {"komma", "de"},
    {"absatz", "de"},
    {"neue zeile", "de"},
    {"streich das", "de"},
    {"neuer absatz", "de"},
    {"fragezeichen", "de"},
    {"punkt setzen", "de"},
    {"ausrufezeichen", "de"},
}};

// Entries are compared whole with lower-cased runs of letters, so each must be lower case and free
// of digits, spaces and apostrophes to match.
constexpr std::array<std::string_view, 23> kEnglishMarkers{
    "i",    "we",   "me",    "my",    "do",     "is",     "to",      "the",
    "you",  "not",  "are",   "and",   "this",   "that",   "with",    "your",
    "hello", "would", "comma", "please", "should", "scratch", "paragraph"};

constexpr std::array<std::string_view, 22> kGermanMarkers{
    "der",  "die",   "das",    "wir",   "ich",   "bin",   "und",   "sie",
    "ist",  "kann",  "sind",   "möchte", "streich", "bitte", "hallo", "nicht",
    "deine", "komma", "heute", "danke", "absatz", "du"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string detect_text_language(std::string_view text, std::string_view language) {
  if (!language.empty() && language != "auto") return std::string(language);

  const std::string lower = text::to_lower(text);
  std::string_view take = text::trim(lower);
  // Lets "Scratch that." match the phrase "scratch that".
  while (!take.empty() && std::string_view(",.!?").find(take.back()) != std::string_view::npos) {
    take.remove_suffix(1);
  }
  if (!take.empty()) {
    for (const auto& [phrase, code] : kWholeTakePhrases) {
      if (take == phrase) return std::string(code);
    }
  }

  // Words are runs of alphabetic characters; digits and apostrophes split them.
  std::size_t english = 0;
  std::size_t german = 0;
  const std::string_view all = lower;
  std::size_t word_start = std::string_view::npos;
  // Closes the open word, if there is one, at byte `end`. Doing nothing otherwise lets it run on
  // each separator. Repeated words count each time.
  const auto count = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    const std::string_view word = all.substr(word_start, end - word_start);
    if (listed(kEnglishMarkers, word)) ++english;
    if (listed(kGermanMarkers, word)) ++german;
    word_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < all.size();) {
    const text::Decoded c = text::decode_at(all, i);
    if (text::is_alphabetic(c.code_point)) {
      if (word_start == std::string_view::npos) word_start = i;
    } else {
      count(i);
    }
    i += c.length;
  }
  count(all.size());

  // One language needs two hits and more than twice the other's: 3 English to 1 German gives "en",
  // while 2 to 1 stays "auto", which has no text rules.
  if (english >= 2 && english > 2 * german) return "en";
  if (german >= 2 && german > 2 * english) return "de";
  return "auto";
}

bool supports_text_rules(std::string_view language) {
  const std::string_view base = language.substr(0, language.find_first_of("-_"));
  return base == "en" || base == "de";
}

bool uses_german_rules(std::string_view language) { return language.substr(0, 2) == "de"; }

}  // namespace vl::dictation
