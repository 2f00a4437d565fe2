#pragma once
// Corrections learned from the user's edit of a dictation: the few short, similar-looking word
// changes that look like recognition mistakes. Pure functions; safe from any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::dictation {

// A phrase as heard and the user's fix for it, both in the letter case of the edited texts.
struct CorrectionPair {
  std::string heard;
  std::string corrected;
  bool operator==(const CorrectionPair&) const = default;
};

// One place where two texts differ: the removed and the added words, each joined by one space.
struct CorrectionHunk {
  std::string removed;
  std::string added;
};

// Function words never learned (compared in lower case).
inline constexpr std::array<std::string_view, 28> CORRECTION_STOP_WORDS = {
    "the", "and", "for",   "not", "yes",  "no",  "this", "that", "will", "can", "cannot", "der", "die", "das",
    "und", "nicht", "kein", "ja",  "nein", "ein", "ist",  "war",  "mit",  "den", "dem",    "von", "ich", "du"};

// The words of `text`: runs without white space, stripped of leading and trailing characters that
// are neither alphabetic nor numeric; empty runs dropped. "Hello, wrld!" gives Hello and wrld.
std::vector<std::string> correction_words(std::string_view text);

// The pair one hunk teaches, or nothing: 1 to 3 changed words on each side once the shared words
// at both ends are dropped, no numbers, no stop words, a fix of at least 3 characters and a
// Levenshtein ratio (spaces ignored, lower case) of at most 0.45.
std::optional<CorrectionPair> correction_from_hunk(const CorrectionHunk& hunk);

// At most 4 pairs in text order; empty for identical texts, an empty text, more than 500 words on
// either side, or more hunks than 4 or than half the words before (at least 1).
std::vector<CorrectionPair> learn_corrections_from_edit(std::string_view before, std::string_view after);

}  // namespace vl::dictation
