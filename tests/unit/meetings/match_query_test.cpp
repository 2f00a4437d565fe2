/*
 * Checks two functions that clean up typed text: build_fts_match_query, which turns a search into
 * a full-text match expression, and normalize_meeting_link, which accepts or drops a link. Both
 * give an optional, and a null in either table means that nothing usable was left.
 */
#include <gtest/gtest.h>

#include "meetings/meetings_link.hpp"
#include "meetings/meetings_match_query.hpp"

namespace vl::api {
namespace {

TEST(FtsMatchQuery, quotes_each_word_as_a_prefix_phrase_and_drops_words_without_letters_or_digits) {
  // A word stays whole if it holds at least one letter or digit, so "c++" keeps its signs. A quote
  // inside a word is doubled, as a quoted phrase requires. The wide and the no-break space part
  // words; the zero-width space does not.
  const std::pair<const char*, const char*> cases[] = {
      {"", nullptr},
      {" \t\n\u3000", nullptr},
      {"hello", "\"hello\"*"},
      {"hello   world", "\"hello\"* \"world\"*"},
      {"--- !!", nullptr},
      {"a --- b", "\"a\"* \"b\"*"},
      {"a\"b", "\"a\"\"b\"*"},
      {"\"quoted\"", "\"\"\"quoted\"\"\"*"},
      {"c++", "\"c++\"*"},
      {"M\u00fcller caf\u00e9", "\"M\u00fcller\"* \"caf\u00e9\"*"},
      {"\uff11\uff12 \u00bd \u00b2 \u4f1a\u8b70", "\"\uff11\uff12\"* \"\u00bd\"* \"\u00b2\"* \"\u4f1a\u8b70\"*"},
      {"_ \U0001F600", nullptr},
      {"one\u00a0two", "\"one\"* \"two\"*"},
      {"one\u200btwo", "\"one\u200btwo\"*"},
      {"again again", "\"again\"* \"again\"*"},
  };
  for (const auto& [query, expected] : cases) {
    auto built = build_fts_match_query(query);
    if (!expected) {
      EXPECT_FALSE(built.has_value()) << query << " gave " << built.value_or("");
    } else {
      EXPECT_EQ(built.value_or("<none>"), expected) << query;
    }
  }
}

TEST(MeetingLink, keeps_only_web_links_with_a_host_in_their_own_case) {
  // Blanks around the link go, and the scheme is recognised in capitals too.
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://Meet.Example/Abc  ", "HTTPS://Meet.Example/Abc"},
      {"http://x", "http://x"},
      {"https://", nullptr},
      {"http://", nullptr},
      {"https:///path", nullptr},
      {"ftp://host", nullptr},
      {"meet.example/abc", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& [link, expected] : cases) {
    auto normalized = normalize_meeting_link(link);
    if (!expected) {
      EXPECT_FALSE(normalized.has_value()) << link;
    } else {
      EXPECT_EQ(normalized.value_or("<none>"), expected) << link;
    }
  }
}

}  // namespace
}  // namespace vl::api
