/*
 * Checks how match_context cuts an excerpt around a case-insensitive hit, marks cut ends with
 * dots, and falls back to the start of the text when nothing matches. Expected strings are sliced
 * from the same input, so they keep its own letters.
 */
#include <gtest/gtest.h>

#include "database/repositories/transcript.hpp"
#include "support/text.hpp"

namespace vl::database {
namespace {

std::string text_with_word_at(std::size_t position) {
  std::string text(500, 'a');
  text.replace(position, 5, "MATCH");
  return text;
}

TEST(MatchContext, CutsHundredBytesEachSideWithDots) {
  std::string middle = text_with_word_at(250);
  // The hit covers bytes 250 to 255, so the window runs from 150 to 355, which is 205 bytes. At 40
  // the left side stops at 0 and at 420 the right side stops at 500, so no dots appear there.
  EXPECT_EQ(match_context(middle, "match"), "..." + middle.substr(150, 205) + "...");
  std::string early = text_with_word_at(40);
  EXPECT_EQ(match_context(early, "match"), early.substr(0, 145) + "...");
  std::string late = text_with_word_at(420);
  EXPECT_EQ(match_context(late, "match"), "..." + late.substr(320));
}

TEST(MatchContext, IgnoresCaseButKeepsTheTextsOwnLetters) {
  EXPECT_EQ(match_context("We met Alice today", "alice"), "We met Alice today");
}

TEST(MatchContext, WithoutMatchGivesFirstTwoHundredCharacters) {
  std::string long_text;
  // Each é takes two bytes, so the 200 characters kept are 400 bytes. This fallback adds no dots.
  for (int i = 0; i < 300; ++i) long_text += "é";
  EXPECT_EQ(match_context(long_text, "zzz"), std::string(text::truncate_chars(long_text, 200)));
  std::string short_text(120, 'b');
  EXPECT_EQ(match_context(short_text, "zzz"), short_text);
  EXPECT_EQ(match_context("ab", "abc"), "ab");
}

TEST(MatchContext, EmptyQueryMatchesAtStart) {
  std::string text(150, 'c');
  EXPECT_EQ(match_context(text, ""), std::string(100, 'c') + "...");
  EXPECT_EQ(match_context("short", ""), "short");
}

TEST(MatchContext, CutsOnCharacterBoundariesWhenLowerCaseChangesLengths) {
  // "İ" lower-cases to three bytes, so positions in the lower-case form run ahead of the text.
  std::string text;
  for (int i = 0; i < 80; ++i) text += "İ";
  text += " needle ";
  for (int i = 0; i < 80; ++i) text += "ü";
  // The word starts at byte 161 of the text but at byte 241 of its lower-case form.
  std::string excerpt = match_context(text, "NEEDLE");
  EXPECT_TRUE(text::is_valid_utf8(excerpt)) << excerpt;
  EXPECT_NE(excerpt.find("needle"), std::string::npos);
  EXPECT_EQ(excerpt.rfind("...", 0), 0u);
}

}  // namespace
}  // namespace vl::database
