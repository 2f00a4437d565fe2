/*
 * Checks how corrections are learned from a user's edit of dictated text. The text before and
 * after is split into words, the changed runs of words form hunks, and each hunk either becomes a
 * heard and corrected pair or is dropped. The tests cover the whole path first, then the limit on
 * the number of hunks, the similarity limit for one hunk, and the word splitting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/corrections.hpp"

namespace vl::dictation {
namespace {

struct LearnCase {
  const char* name;
  std::string before;
  std::string after;
  std::vector<CorrectionPair> expected;
};

TEST(DictationCorrections, learns_only_short_similar_fixes) {
  std::string long_before;
  // Makes 501 words, one more than the limit; the trailing space keeps them apart.
  for (int i = 0; i < 501; ++i) long_before += "word ";
  // Similarity decides most results: Jon to John changes 1 of 4 characters and passes, while cat
  // to cow changes 2 of 3 and fails. In the last case the failing hunk is dropped alone and the
  // others still come back, in text order.
  const std::vector<LearnCase> cases = {
      {"the example", "I met Jon Smith at noon", "I met John Smith at noon", {{"Jon", "John"}}},
      {"identical", "Hello world", "Hello world", {}},
      {"punctuation only", "Hello, wrld!", "Hello wrld.", {}},
      {"punctuation is no part of a word", "Hello, wrld!", "Hello, world!", {{"wrld", "world"}}},
      {"case-only fix", "my iphone broke", "my iPhone broke", {{"iphone", "iPhone"}}},
      {"spaces do not count", "we use open ai daily", "we use OpenAI daily", {{"open ai", "OpenAI"}}},
      {"stop word", "I like thiss one", "I like this one", {}},
      {"German stop word", "ich weiss dass es", "ich weiss das es", {}},
      {"too different", "a cat sat", "a dog sat", {}},
      {"number on one side", "twenty people came", "20 people came", {}},
      {"number after", "room 4 please", "room four please", {}},
      {"corrected under 3 characters", "that is okey then", "that is OK then", {}},
      {"pure insertion", "call me", "call me now", {}},
      {"four words replaced", "alpha bravo charly delta echo", "alpha bravx charlx deltx echx", {}},
      {"empty after", "hello there", "", {}},
      {"empty before", "", "hello", {}},
      {"more than 500 words", long_before, long_before + "wrd", {}},
      {"only passing hunks come back", "Jon went to Pariss with cat and dogg today",
       "John went to Paris with cow and dog today", {{"Jon", "John"}, {"Pariss", "Paris"}, {"dogg", "dog"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(learn_corrections_from_edit(c.before, c.after), c.expected) << c.name;
  }
}

// Too many changes discard the whole edit instead of returning the first few. The x words stay the
// same and so keep the five changes in separate hunks.
TEST(DictationCorrections, hunk_limits_follow_the_text_length) {
  // Five changes give nothing, even though each would pass.
  EXPECT_TRUE(learn_corrections_from_edit("aaaa x bbbb x cccc x dddd x eeee x", "aaab x bbbc x cccd x ddde x eeef x")
                  .empty());
  // Three words allow one change; four words allow two.
  EXPECT_TRUE(learn_corrections_from_edit("Jon met Mery", "John met Mary").empty());
  // The same two fixes as above pass here only because a fourth, unchanged word makes the text
  // longer.
  EXPECT_EQ(learn_corrections_from_edit("Jon met Mery here", "John met Mary here"),
            (std::vector<CorrectionPair>{{"Jon", "John"}, {"Mery", "Mary"}}));
}

TEST(DictationCorrections, ratio_at_the_limit_is_kept) {
  // 9 of 20 characters differ: 0.45.
  const CorrectionHunk at_limit{"abcdefghijklmnopqrst", "abcdefghijkXXXXXXXXX"};
  ASSERT_TRUE(correction_from_hunk(at_limit).has_value());
  // One more replaced character makes 10 of 20, or 0.5, which is over the limit.
  const CorrectionHunk past_limit{"abcdefghijklmnopqrst", "abcdefghijXXXXXXXXXX"};
  EXPECT_FALSE(correction_from_hunk(past_limit).has_value());
}

TEST(DictationCorrections, words_split_on_unicode_space_and_strip_punctuation) {
  // The no-break space separates words like a normal one. The dashes strip down to nothing and
  // give no word, while the letters ü and ß are kept.
  EXPECT_EQ(correction_words("Hello,\u00a0wrld! -- «Grüße»"), (std::vector<std::string>{"Hello", "wrld", "Grüße"}));
  // The fraction sign counts as part of the word, not as punctuation to strip.
  EXPECT_EQ(correction_words("  ½x ... "), (std::vector<std::string>{"½x"}));
}

}  // namespace
}  // namespace vl::dictation
