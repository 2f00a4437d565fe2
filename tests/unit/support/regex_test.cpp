/*
 * Pins down the behaviour of the regex wrapper: patterns, subjects and replacements are UTF-8,
 * positions are byte offsets, and failures come back as results, not as exceptions or hangs. Most
 * tests compile a pattern through must and then dereference the result of match, search, find_all
 * or a replace call. Two layers have to be kept apart there: the outer result says whether the
 * engine could run, the inner optional or bool whether anything matched.
 */
#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vl::regex;

// Reports a pattern that does not compile as a test failure and hands back a default Regex, whose
// match and replace calls answer with errors, as the last test shows.
Regex must(std::string_view pattern, Flags flags = Flags::none) {
  auto r = compile(pattern, flags);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error_text());
  return r.ok() ? *r : Regex();
}

// Collects the text of one group from each match; group 0 is the whole match.
std::vector<std::string> texts(const std::vector<Match>& matches, std::size_t group = 0) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.emplace_back(m.str(group));
  return out;
}

using Strings = std::vector<std::string>;

TEST(Regex, word_classes_and_boundaries_follow_unicode) {
  auto all = must(R"(\w+)").find_all("naïve café, straße! Ελλάδα 日本");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(texts(*all), (Strings{"naïve", "café", "straße", "Ελλάδα", "日本"}));

  auto bounded = must(R"(\bstraße\b)").search("die straße.");
  ASSERT_TRUE(bounded.ok());
  ASSERT_TRUE(bounded->has_value());
  // "die " takes 4 bytes and "straße" 7, because ß is two bytes in UTF-8, so the match runs from 4
  // to 4 + 7 = 11.
  EXPECT_EQ((*bounded)->start(), 4u);  // byte offsets
  EXPECT_EQ((*bounded)->end(), 11u);
  // A word boundary never falls between letters such as ä and r.
  EXPECT_FALSE(must(R"(\brger)").search("ärger")->has_value());

  // Digits of other scripts count as \d and the ideographic space as \s. In the last subject the
  // accent is a separate combining mark, which \p{L} alone would not match, so the pattern needs
  // \p{M} as well.
  EXPECT_TRUE(*must(R"(\d+)").match("١٢٣"));
  EXPECT_TRUE(*must(R"(\s)").match("\u3000"));
  EXPECT_TRUE(*must(R"(\p{Lu}[\p{L}\p{M}]*)").match("E\u0301milie"));
}

TEST(Regex, case_insensitive_matching_covers_non_ascii) {
  EXPECT_TRUE(*must("ÄRGER über", case_insensitive).match("ärger ÜBER"));
  // Small sigma has two forms, one of them used at the end of words; ignoring case must treat them
  // as equal.
  EXPECT_TRUE(*must("(?i)σ").match("ς"));
  EXPECT_TRUE(*must("(?i)\\b(?:ähm|äh|öh)\\b").match("ÄHM"));
  EXPECT_FALSE(*must("ärger").match("ÄRGER"));
}

TEST(Regex, match_requires_the_whole_subject) {
  auto digits = must(R"(\d+)");
  EXPECT_TRUE(*digits.match("123"));
  EXPECT_FALSE(*digits.match("123a"));
  EXPECT_FALSE(*digits.match(""));
  EXPECT_TRUE(*must("a|ab").match("ab"));  // the end anchor makes it try the later branch
}

TEST(Regex, search_reports_groups_and_unset_groups) {
  auto re = must(R"((\w+)@(\w+)(\.com)?)");
  EXPECT_EQ(re.group_count(), 3u);
  // The second argument is the byte offset where the search begins; reported positions still count
  // from the start of the subject. "mail: " is 6 bytes and "anna@" 5, so group 2 starts at 11.
  auto m = re.search("mail: anna@host now", 2);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->has_value());
  const Match& found = **m;
  EXPECT_EQ(found.str(), "anna@host");
  EXPECT_EQ(found.str(1), "anna");
  EXPECT_EQ(found.groups[2].start, 11u);
  // The optional third group took no part in the match. Its text is empty, as it is for group 9,
  // which the pattern does not have; matched() is what tells an unset group from an empty one.
  EXPECT_FALSE(found.matched(3));
  EXPECT_EQ(found.str(3), "");
  EXPECT_EQ(found.str(9), "");

  EXPECT_FALSE(re.search("no address")->has_value());
  // A start offset past the end and a view with a null data pointer both count as no match, not as
  // an error.
  EXPECT_FALSE(re.search("a@b", 99)->has_value());
  EXPECT_FALSE(re.search(std::string_view())->has_value());
}

TEST(Regex, flags_change_anchors_and_dot) {
  EXPECT_FALSE(must("^b").search("a\nb")->has_value());
  EXPECT_TRUE(must("^b", multiline).search("a\nb")->has_value());
  EXPECT_FALSE(*must("a.b").match("a\nb"));
  EXPECT_TRUE(*must("a.b", dotall).match("a\nb"));
  EXPECT_TRUE(*must("A.B", dotall | case_insensitive).match("a\nb"));
}

TEST(Regex, find_all_steps_over_empty_matches_without_splitting_characters) {
  // After an empty match the search must move on by itself or it would find the same place for
  // ever. In "axb" it finds nothing at 0, "x" from 1 to 2, then empty matches at 2 and at the end,
  // 3.
  auto xs = must("x*").find_all("axb");
  ASSERT_TRUE(xs.ok());
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  Spans spans;
  for (const auto& m : *xs) spans.emplace_back(m.start(), m.end());
  EXPECT_EQ(spans, (Spans{{0, 0}, {1, 2}, {2, 2}, {3, 3}}));

  // The step after an empty match is a whole character: é has 2 bytes and the emoji 4, which gives
  // 0, 2 and 6 and no offset inside a character.
  auto empties = must("").find_all("é😀");
  ASSERT_TRUE(empties.ok());
  std::vector<std::size_t> starts;
  for (const auto& m : *empties) starts.push_back(m.start());
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 2, 6}));
}

TEST(Regex, ill_formed_subject_is_searched_not_refused) {
  // 0xFF never occurs in UTF-8 and 0xC3 here lacks its second byte; both are passed over as
  // non-matching, and the valid text between them is still found.
  auto m = must(R"(\w+)").find_all("\xFF abc \xC3");
  ASSERT_TRUE(m.ok()) << m.error_text();
  EXPECT_EQ(texts(*m), (Strings{"abc"}));
}

TEST(Regex, replace_all_substitutes_groups) {
  auto swap = must(R"((\w+)@(\w+))");
  EXPECT_EQ(swap.replace_all("anna@host, jörg@köln", "$2:${1}").value_or("?"),
            "host:anna, köln:jörg");
  EXPECT_EQ(swap.replace_first("a@b c@d", "[$0]").value_or("?"), "[a@b] c@d");
  // For the match "b" group 1 is unset and is replaced by empty text.
  EXPECT_EQ(must("(a)|b").replace_all("ab", "[$1]").value_or("?"), "[a][]");
  // The replacement text holds a backslash and a t, not a tab: "$$" gives a dollar sign and the
  // escape is turned into the tab.
  EXPECT_EQ(must("x").replace_all("axbx", "$$\\t").value_or("?"), "a$\tb$\t");
  EXPECT_EQ(must("x").replace_all("", "y").value_or("?"), "");

  // Output far longer than the input needs a second pass with a larger buffer.
  const std::string big(300, 'y');
  EXPECT_EQ(must("x").replace_all("xx", big).value_or("?"), big + big);

  // The pattern has no group 5. This shows only when the replacement runs, so the error comes from
  // replace_all and not from compile.
  auto unknown = must("x").replace_all("x", "$5");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error_text().find("Regular expression replacement failed"), std::string::npos);
}

TEST(Regex, replace_all_with_chooses_per_match) {
  // Whitespace clean-up: drop leading whitespace and whitespace before a non-word character,
  // collapse whitespace before a word to one space.
  auto re = must(R"(\A\s|\s\B|(\s)\b)");
  const auto choose = [](const Match& m) { return std::string(m.matched(1) ? " " : ""); };
  const std::pair<std::string, std::string> cases[] = {
      {" Hello world.", "Hello world."},
      {" it's", "it's"},
      {"ok   yes", "ok yes"},
      {"\u00A0über \u3000alles ", "über alles"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(re.replace_all_with(in, choose).value_or("?"), out);
}

TEST(Regex, compile_error_names_offset_and_reason) {
  // Offsets count into the pattern: "a(b" fails at its end, 3, and the unknown property is noticed
  // after its closing brace, at 9. Just the start of each message is compared, so more text may
  // follow.
  const std::pair<std::string, std::string> cases[] = {
      {"a(b", "Invalid regular expression at offset 3: missing closing parenthesis"},
      {"[z-a]", "Invalid regular expression at offset 3: range out of order in character class"},
      {"x\\p{Nope}", "Invalid regular expression at offset 9: unknown property"},
  };
  for (const auto& [pattern, message] : cases) {
    auto r = compile(pattern);
    ASSERT_FALSE(r.ok()) << pattern;
    EXPECT_EQ(r.error_text().substr(0, message.size()), message);
  }
  // A pattern must be well-formed UTF-8, unlike a subject.
  EXPECT_FALSE(compile("\xFF").ok());
}

TEST(Regex, catastrophic_backtracking_fails_instead_of_hanging) {
  // The nested repeats can split 64 letters in 2^63 ways, and the final "!" makes each of them
  // fail. The engine has to stop at a limit and say so, in searches and replacements alike.
  auto re = must(R"((a+)+$)");
  const std::string subject = std::string(64, 'a') + "!";
  auto m = re.search(subject);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error_text().find("limit"), std::string::npos) << m.error_text();
  EXPECT_FALSE(re.find_all(subject).ok());
  EXPECT_FALSE(re.replace_all(subject, "").ok());
}

TEST(Regex, one_compiled_regex_serves_many_threads) {
  auto re = must(R"((?i)\b(\p{L}+)\b)");
  std::string subject;
  for (int i = 0; i < 200; ++i) subject += "Grüße aus Köln, ";
  // Workers only count wrong results; the verdict falls after the join. The sentence has three
  // words and is repeated 200 times, hence 600 matches with "Köln" at index 599.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto all = re.find_all(subject);
        if (!all.ok() || all->size() != 600 || (*all)[599].str(1) != "Köln") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, default_constructed_regex_reports_an_error) {
  Regex empty;
  EXPECT_FALSE(empty.match("x").ok());
  EXPECT_FALSE(empty.replace_all("x", "y").ok());
}

}  // namespace
