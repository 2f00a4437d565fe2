// The pure parts of segment transcription: the hallucination check and the grouping of
// Parakeet tokens into words.
#include <gtest/gtest.h>

#include "speech/words.hpp"
#include "transcription/segment.hpp"

namespace vl::transcription {
namespace {

TEST(Hallucination, repeated_words_and_monotonous_texts_are_discarded) {
  struct Case {
    const char* text;
    bool hallucinated;
  };
  const Case cases[] = {
      {"ok ok ok ok", true},       {"........", true},          {"  \n", false},
      {"no no no", false},         {"aaaaaaa", false},          {"aaaaaaaaab", true},
      {"Ok ok ok ok", false},      {"ababababab", true},        {"hello there, world", false},
      {"aaaaaaaaabc", true},       {"aaaaaaaabbc", false},       {"Thank you. Thank you. Thank you. Thank you.", false},
      {"you you\tyou\nyou", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucinated_transcript(c.text), c.hallucinated) << c.text;
}

TEST(TokenWords, word_marks_start_words_and_pieces_extend_them) {
  const std::string mark = "\u2581";
  auto words = speech::group_token_words({mark + "Hel", "lo", mark + "world"}, {0.0f, 0.16f, 0.40f});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Hello");
  EXPECT_DOUBLE_EQ(words[0].start, 0.0);
  EXPECT_EQ(words[1].text, "world");
  EXPECT_DOUBLE_EQ(words[1].start, static_cast<double>(0.40f));

  // A bare mark is skipped; a first piece without a mark still opens a word; extra tokens without
  // a time are ignored.
  words = speech::group_token_words({"ab", mark, mark + mark + "cd", "e", mark + "late"}, {0.1f, 0.2f, 0.3f, 0.4f});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "ab");
  EXPECT_EQ(words[1].text, "cde");
  EXPECT_DOUBLE_EQ(words[1].start, static_cast<double>(0.3f));
}

}  // namespace
}  // namespace vl::transcription
