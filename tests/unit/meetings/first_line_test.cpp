/*
 * Checks two functions that reduce a meeting's text to one line: first_summary_line, which takes
 * markdown, and first_transcript_line, which takes spoken text. Both give an optional, so a text
 * with nothing readable in it yields no value instead of an empty line. The first test is a table
 * of inputs and answers, the second builds a text too long to be kept whole.
 */
#include <gtest/gtest.h>

#include "database/repositories/first_line.hpp"

namespace vl::test {
namespace {

TEST(FirstLine, a_summary_gives_its_first_line_of_text_without_markup) {
  // A null second value means that no line may be given.
  const std::pair<const char*, const char*> cases[] = {
      {"# Weekly sync\n\n## Summary\n\nThe team agreed on the **Q3 budget**.\n\nMore.", "The team agreed on the Q3 budget."},
      {"**Key points:**\n- Hire two *engineers*\n- Ship", "Hire two engineers"},
      {"---\n> Quoted   opening\tline", "Quoted opening line"},
      {"1. First step\n2. Second", "First step"},
      {"- [ ] Send the `report`", "Send the report"},
      {"| Owner | Task |\n| --- | --- |\nAnna sends the notes", "Anna sends the notes"},
      {"```\ncode block\n```\nAfter the code", "After the code"},
      {"snake_case_name stays _emphasis_ goes", "snake_case_name stays emphasis goes"},
      {"\r\n  Windows line  \r\n", "Windows line"},
      {"# Only a heading\n\n***\n", nullptr},
      {"", nullptr},
  };
  for (const auto& [markdown, expected] : cases) {
    auto line = database::first_summary_line(markdown);
    if (expected)
      EXPECT_EQ(line.value_or("<none>"), expected) << markdown;
    else
      EXPECT_FALSE(line) << markdown << " gave " << *line;
  }
}

TEST(FirstLine, a_long_line_is_cut_at_a_word_and_blank_text_gives_none) {
  std::string words;
  while (words.size() < 400) words += "caf\u00e9 budget ";
  auto line = database::first_transcript_line(words);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(line->size() - 3), "\u2026");
  // The ellipsis is one character but three bytes in UTF-8, so dropping three bytes leaves the
  // kept text.
  const std::string kept = line->substr(0, line->size() - 3);
  EXPECT_TRUE(kept.ends_with("caf\u00e9") || kept.ends_with("budget")) << *line;
  // size() counts bytes, and no character of this text takes more than two, hence the factor.
  EXPECT_LE(kept.size(), database::kFirstLineChars * 2);
  EXPECT_EQ(*database::first_transcript_line("  Hello,\n  everyone. "), "Hello, everyone.");
  EXPECT_FALSE(database::first_transcript_line(" \n\t "));
}

}  // namespace
}  // namespace vl::test
