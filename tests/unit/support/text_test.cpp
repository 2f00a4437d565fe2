/*
 * Pins down the UTF-8 helpers on valid, ill-formed and borderline text, from validation and repair
 * through case mapping and trimming to truncation and word splitting. The tests are independent
 * and share only the bytes of the replacement character. Lengths come in three units that must not
 * be mixed up: bytes, code points and grapheme clusters. Ill-formed input is replaced by case
 * mapping and composition, but passed through unchanged by trimming and byte truncation.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vl::text;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Text, validation_rejects_every_ill_formed_kind) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("Grüße 😀 \xF4\x8F\xBF\xBF"));  // U+10FFFF is the last code point
  const char* bad[] = {
      "\x80",              // lone continuation byte
      "\xC0\xAF",          // overlong "/"
      "\xE2\x82",          // truncated euro sign
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "ok\xFF",
  };
  for (const char* s : bad) EXPECT_FALSE(is_valid_utf8(s)) << s;
}

// The number of replacements depends on how far a sequence could still have been valid. E2 82
// begins a valid character, so both bytes share one replacement; after ED the byte A0 is not
// allowed, so ED A0 80 gives three.
TEST(Text, repair_replaces_each_maximal_ill_formed_part) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xE2\x82z", "a" + kFFFD + "z"},             // truncated sequence: one replacement
      {"\xC0\xAF", kFFFD + kFFFD},                   // overlong lead is never valid
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},       // surrogate
      {"\xF0\x9F\x98", kFFFD},                       // truncated emoji
      {"ü\xFFü", "ü" + kFFFD + "ü"},
      {"valid 😀", "valid 😀"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(repair_utf8(in), out);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(in)));
  }
}

TEST(Text, decode_encode_and_count_code_points) {
  // The position is a byte offset, so 1 is the emoji just after the "a".
  EXPECT_EQ(decode_at("a😀", 1).code_point, U'😀');
  EXPECT_EQ(decode_at("a😀", 1).length, 4u);
  EXPECT_EQ(decode_at("\xFFx", 0).code_point, kReplacementCharacter);
  // A bad byte has length 1, so a loop that advances by the length gets past it; length 0 below
  // marks the end of the text.
  EXPECT_EQ(decode_at("\xFFx", 0).length, 1u);
  EXPECT_EQ(decode_at("x", 1).length, 0u);
  EXPECT_EQ(encode(U'😀'), "😀");
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they become the replacement
  // character.
  EXPECT_EQ(encode(0xD800), kFFFD);
  EXPECT_EQ(encode(0x110000), kFFFD);
  EXPECT_EQ(char_count("a😀é"), 3u);
  EXPECT_EQ(char_count("a\xFF"), 2u);
}

TEST(Text, case_mapping_is_full_and_locale_independent) {
  // The result can have more characters than the input, as one ß becomes two letters.
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ÄÖÜ EN"), "äöü en");
  EXPECT_EQ(to_lower("İ"), "i\u0307");  // dotted capital I keeps its dot as a combining mark
  EXPECT_EQ(to_upper("ı"), "I");        // dotless i
  EXPECT_EQ(to_upper("i"), "I");        // never the Turkish İ
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  // The digraph has upper, title and lower case forms; this expects the full upper case one, not
  // the title case ǅ.
  EXPECT_EQ(to_upper("ǆ"), "Ǆ");
  EXPECT_EQ(to_lower("A\xFF"), "a" + kFFFD);
}

TEST(Text, case_insensitive_comparison_uses_full_folding) {
  EXPECT_TRUE(equals_ignore_case("STRASSE", "straße"));
  EXPECT_TRUE(equals_ignore_case("ǅemal", "ǆEMAL"));
  EXPECT_FALSE(equals_ignore_case("strasse", "strass"));
  // Plain byte order would say the opposite, as "B" (0x42) sorts before "a" (0x61).
  EXPECT_LT(compare_ignore_case("apple", "BANANA"), 0);
  EXPECT_GT(compare_ignore_case("Zebra", "apple"), 0);
  EXPECT_TRUE(contains_ignore_case("Grüße aus KÖLN", "köln"));
  EXPECT_TRUE(contains_ignore_case("Die STRASSE", "straße"));
  EXPECT_TRUE(contains_ignore_case("anything", ""));
  // Folding removes differences of case, not accents.
  EXPECT_FALSE(contains_ignore_case("Köln", "koln"));
  EXPECT_EQ(fold_case("MASSE ß"), "masse ss");
}

TEST(Text, character_properties_follow_unicode) {
  EXPECT_TRUE(is_alphabetic(U'ß'));
  EXPECT_TRUE(is_alphabetic(U'語'));
  EXPECT_FALSE(is_alphabetic(U'-'));
  EXPECT_TRUE(is_uppercase(U'Ä'));
  EXPECT_TRUE(is_lowercase(U'ß'));
  EXPECT_FALSE(is_uppercase(U'1'));
  EXPECT_TRUE(is_numeric(U'٣'));  // Arabic-Indic three (Nd)
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // Roman numeral (Nl)
  EXPECT_TRUE(is_numeric(U'½'));  // No
  EXPECT_TRUE(is_alphanumeric(U'7'));
  EXPECT_FALSE(is_alphanumeric(U'!'));
  EXPECT_TRUE(is_whitespace(0x3000));
  EXPECT_TRUE(is_whitespace(0x00A0));
  EXPECT_FALSE(is_whitespace(0x200B));  // zero width space is not White_Space
  // A value past the last code point has no properties and gives false.
  EXPECT_FALSE(is_alphabetic(0x110000));
}

TEST(Text, trim_removes_unicode_white_space_only) {
  EXPECT_EQ(trim("\u3000\u00A0 hi there\t\u2003\n"), "hi there");
  EXPECT_EQ(trim_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_end("  a b  "), "  a b");
  EXPECT_EQ(trim(" \u2028\u0085 "), "");
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
  // A stray byte is not white space, and trimming does not repair it.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim(""), "");
}

TEST(Text, boundaries_and_byte_truncation_never_split_a_character) {
  const std::string s = "aé😀";  // bytes: a | é(2) | 😀(4), 7 in all
  // Both tables are indexed by pos. Position 4 lies inside the emoji, so it goes down to 3 or up
  // to 7; position 8 is past the end and is clamped to 7.
  const std::size_t floors[] = {0, 1, 1, 3, 3, 3, 3, 7, 7};
  const std::size_t ceils[] = {0, 1, 3, 3, 7, 7, 7, 7, 7};
  for (std::size_t pos = 0; pos <= 8; ++pos) {
    EXPECT_EQ(floor_char_boundary(s, pos), floors[pos]) << pos;
    EXPECT_EQ(ceil_char_boundary(s, pos), ceils[pos]) << pos;
  }
  EXPECT_EQ(truncate_bytes(s, 2), "a");
  EXPECT_EQ(truncate_bytes(s, 6), "aé");
  EXPECT_EQ(truncate_bytes(s, 500), s);
  // Stepping back over continuation bytes in search of a lead byte would leave nothing here; the
  // cut has to stay at 2.
  EXPECT_EQ(truncate_bytes("\x80\x80\x80\x80\x80", 2), "\x80\x80");  // stray bytes stand alone
}

TEST(Text, truncate_chars_counts_code_points_and_can_keep_graphemes) {
  EXPECT_EQ(truncate_chars("héllo😀x", 6), "héllo😀");
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");

  const std::string accented = "e\u0301e\u0301";  // e + combining acute, twice
  // Three code points end between the second "e" and its accent. The plain version leaves the bare
  // "e", the grapheme version drops it.
  EXPECT_EQ(truncate_chars(accented, 3), "e\u0301e");
  EXPECT_EQ(truncate_chars_keep_graphemes(accented, 3), "e\u0301");

  const std::string family = "a👨‍👩‍👧b";  // a, man ZWJ woman ZWJ girl, b
  EXPECT_EQ(truncate_chars(family, 3), "a👨\u200D");
  // The family is one cluster of five code points, so after the "a" it fits only from a limit of
  // 6.
  EXPECT_EQ(truncate_chars_keep_graphemes(family, 3), "a");
  EXPECT_EQ(truncate_chars_keep_graphemes(family, 6), "a👨‍👩‍👧");
  EXPECT_EQ(truncate_chars_keep_graphemes("🇩🇪🇫🇷", 3), "🇩🇪");  // flags are pairs
  EXPECT_EQ(truncate_chars_keep_graphemes("abc", 3), "abc");
}

TEST(Text, nfc_composes_canonical_sequences) {
  EXPECT_EQ(normalize_nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(normalize_nfc("A\u030A"), "\u00C5");
  EXPECT_EQ(normalize_nfc("\u212B"), "\u00C5");  // Angstrom sign
  EXPECT_EQ(normalize_nfc("already é"), "already é");
  EXPECT_EQ(normalize_nfc("x\xFF"), "x" + kFFFD);
}

TEST(Text, words_split_on_unicode_word_boundaries) {
  using V = std::vector<std::string_view>;
  // An apostrophe between letters and a point between digits do not end a word, while the final
  // full stop does. Pieces without letters or digits are left out.
  EXPECT_EQ(words("Hello, world! It's 3.5 km — naïve café."),
            (V{"Hello", "world", "It's", "3.5", "km", "naïve", "café"}));
  EXPECT_EQ(words("Straße\u00A0und\tWeg"), (V{"Straße", "und", "Weg"}));
  EXPECT_EQ(words("e\u0301clair"), (V{"e\u0301clair"}));  // combining mark stays in its word
  EXPECT_EQ(words(" ... "), V{});
  EXPECT_EQ(words(""), V{});
}

}  // namespace
