/*
 * Covers the path by which custom vocabulary steers decoding. Terms are spelled as token ids from
 * the model's vocabulary, collected into a bias table, and that table then nudges the choice among
 * the logits of one step. A final comparison decides whether two transcripts hold the same words
 * once corrections are applied. All data is in memory, and the small vocabulary below is shared by
 * the tokenizer and table tests.
 */
#include "parakeet_engine/vocabulary_bias.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>


namespace vl::parakeet {
namespace {

// id: 0 blank-like special, 1 " vant", 2 "iro", 3 " v", 4 "a", 5 "n", 6 "t", 7 "<blk>"
const std::vector<std::string> kVocab = {"<unk>", " vant", "iro", " v", "a", "n", "t", "<blk>", " log"};

// A term is trimmed, lowercased and given a leading space before matching, so "  Vantiro " becomes
// " vantiro" and splits into " vant" and "iro". The longer " vant" wins over " v"; "vat" cannot
// use it and falls back to single letters.
TEST(TokenizeTerm, matches_longest_pieces_first_from_a_word_start) {
  const auto candidates = bias_candidates(kVocab);
  EXPECT_EQ(tokenize_term(candidates, "  Vantiro "), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(tokenize_term(candidates, "vat"), (std::vector<std::uint32_t>{3, 4, 6}));
  EXPECT_FALSE(tokenize_term(candidates, "xyz")) << "not spellable";
  EXPECT_FALSE(tokenize_term(candidates, " va ")) << "two characters after trimming";
  EXPECT_FALSE(tokenize_term(candidates, std::string(101, 'a'))) << "over 100 bytes";
}

TEST(TokenizeTerm, limits_a_term_to_32_tokens) {
  const auto candidates = bias_candidates(kVocab);
  // Both terms stay well under 100 bytes, so the token limit alone decides here.
  EXPECT_TRUE(tokenize_term(candidates, "v" + std::string(31, 'a')));   // " v" + 31 x "a" = 32 ids
  EXPECT_FALSE(tokenize_term(candidates, "v" + std::string(32, 'a')));  // 33 ids
}

TEST(BuildBiasTable, looks_only_at_the_first_hundred_terms) {
  // The hundred useless entries still use up the quota, so the valid term in place 101 is not
  // reached.
  std::vector<std::string> terms(100, "xx");  // all dropped
  terms.push_back("vantiro");
  EXPECT_TRUE(build_bias_table(kVocab, terms).empty());
  EXPECT_TRUE(build_bias_table(kVocab, {}).empty());
  // "no" is too short and is dropped, which leaves two entries.
  EXPECT_EQ(build_bias_table(kVocab, {"vantiro", "no", "log"}).size(), 2u);
}

TEST(PickTokenWithBias, plain_choice_takes_later_of_equal_finite_maxima) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Indexes 1 and 3 tie at 3 and the later one wins; the NaN and the infinity are skipped,
  // although infinity would otherwise be the maximum.
  std::vector<float> logits = {1, 3, nan, 3, inf, 0, 0, 0, 0};
  EXPECT_EQ(pick_token_with_bias(logits.data(), logits.size(), 7, {}, {}), 3);
  // With no finite logit the blank id 7 is returned, even though it lies beyond these two values.
  std::vector<float> none = {nan, inf};
  EXPECT_EQ(pick_token_with_bias(none.data(), none.size(), 7, {}, {}), 7);
}

TEST(PickTokenWithBias, bonus_decides_only_close_calls_and_never_replaces_blank) {
  // One term with ids 1 and 2. From the scores noted below, a continuation gains 0.6 and a first
  // id 0.25, so a lead of 0.5 is overturned by the former alone.
  const BiasTable table = {{1, 2}};
  std::vector<float> logits(9, 0.0f);
  logits[5] = 5.0f;  // plain choice A
  logits[2] = 4.5f;  // term's second id
  logits[1] = 4.5f;  // term's first id
  // Term begun: the continuation scores 5.1 and wins.
  EXPECT_EQ(pick_token_with_bias(logits.data(), logits.size(), 7, {1}, table), 2);
  // Term not begun: the first id scores 4.75 and loses.
  EXPECT_EQ(pick_token_with_bias(logits.data(), logits.size(), 7, {}, table), 5);
  // Id 2 would reach 5.1 again and beat 5.0, but blank is the plain choice here and the bonus is
  // not applied against it.
  logits[7] = 5.0f;
  logits[5] = 0.0f;
  EXPECT_EQ(pick_token_with_bias(logits.data(), logits.size(), 7, {1}, table), 7) << "blank stays blank";
}

TEST(SameWordsAfterVocabulary, ignores_case_and_edge_punctuation_but_not_other_words) {
  EXPECT_TRUE(same_words_after_vocabulary("Hello, world.", "hello WORLD", {"x"}, {}));
  EXPECT_FALSE(same_words_after_vocabulary("hello world", "hello word", {"x"}, {}));
  EXPECT_FALSE(same_words_after_vocabulary("hello", "   ", {"x"}, {}));
}

TEST(SameWordsAfterVocabulary, compares_texts_after_the_given_corrections) {
  // Rewrites this one exact text and returns any other as it came, so the extra "ok" in the second
  // check survives and makes the texts differ.
  const VocabularyCorrections corrections = [](const std::string& text, const std::vector<std::string>&) {
    return text == "meet vantiro" ? std::string("meet Vantiro") : text;
  };
  EXPECT_TRUE(same_words_after_vocabulary("meet vantiro", "meet Vantiro", {"Vantiro"}, corrections));
  EXPECT_FALSE(same_words_after_vocabulary("meet vantiro", "meet Vantiro ok", {"Vantiro"}, corrections));
}

}  // namespace
}  // namespace vl::parakeet
