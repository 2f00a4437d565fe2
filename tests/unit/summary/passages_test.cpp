/*
 * Checks how transcript rows are cut down to the passages that matter for a question, and how
 * stored participant names are read. A question becomes terms, the rows are grouped into passages,
 * and the chosen ones are printed in time order within a byte budget. Having nothing to select is
 * kept apart from having a selection that does not fit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "summary/participants.hpp"
#include "summary/transcript_passages.hpp"

namespace vl::summary {
namespace {

// The defaults give a row with a speaker and no start time, which prints without a time header.
database::TranscriptRow row(std::string text, std::optional<std::string> speaker = "S",
                            std::optional<double> start = std::nullopt) {
  database::TranscriptRow r;
  r.transcript = std::move(text);
  r.speaker = std::move(speaker);
  r.audio_start_time = start;
  return r;
}

// One row per passage: "S: " + body is exactly 500 bytes, so each row closes its own passage.
database::TranscriptRow passage_row(const std::string& word, double start) {
  // The word, a space and the filler make 497 bytes for any word up to 496 long; "S: " adds the
  // other 3.
  return row(word + " " + std::string(496 - word.size(), 'x'), "S", start);
}

// Stop words and short words drop out and "budget" is shortened to "budg", while the plain
// tokenizer keeps whole words. Lower-casing must also work for letters outside ASCII.
TEST(Passages, query_terms_follow_the_stop_word_and_length_rules) {
  EXPECT_EQ(query_terms("What did we say about the budget in 2024?"), (std::vector<std::string>{"budg", "2024"}));
  EXPECT_TRUE(query_terms("the and was ?? ok").empty());
  EXPECT_EQ(tokenize_words("Größe, ÄRGER-Über"), (std::vector<std::string>{"größe", "ärger", "über"}));
}

// Three separate ways to get no result: no rows, a question made of stop words, and a term found
// in no row.
TEST(Passages, no_result_without_rows_terms_or_matches) {
  std::vector<database::TranscriptRow> none;
  EXPECT_FALSE(select_relevant_passages(none, "budget", 1000));
  std::vector<database::TranscriptRow> rows{row("hello")};
  EXPECT_FALSE(select_relevant_passages(rows, "what about the", 1000));
  EXPECT_FALSE(select_relevant_passages(rows, "zebra", 1000));
}

TEST(Passages, lines_and_time_headers) {
  std::vector<database::TranscriptRow> rows{row("  Hello  ", "Anna", 3725.9), row("budget talk", std::nullopt)};
  // 3725.9 seconds is 62 minutes and 5.9 seconds: fractions are dropped and minutes run past 59
  // instead of turning into hours. Both rows share one passage, so just the first one's time is
  // printed.
  EXPECT_EQ(*select_relevant_passages(rows, "budget", 10000), "[62:05]\nAnna: Hello\nUnknown: budget talk\n");
  // Negative and NaN times print as zero, whereas a missing time drops the header altogether.
  rows[0].audio_start_time = -1.5;
  EXPECT_TRUE(select_relevant_passages(rows, "budget", 10000)->starts_with("[00:00]\n"));
  rows[0].audio_start_time = std::nan("");
  EXPECT_TRUE(select_relevant_passages(rows, "budget", 10000)->starts_with("[00:00]\n"));
  rows[0].audio_start_time.reset();
  EXPECT_TRUE(select_relevant_passages(rows, "budget", 10000)->starts_with("Anna: Hello\n"));
}

TEST(Passages, opening_best_passages_neighbours_and_gap_markers) {
  std::vector<database::TranscriptRow> rows;
  const char* words[] = {"intro", "alpha", "beta", "gamma", "budget", "delta", "epsilon", "zeta"};
  for (int i = 0; i < 8; ++i) rows.push_back(passage_row(words[i], i * 60.0));
  // Opening: passages 0 and 1 (the first holds fewer than 600 bytes). Best: 4, which brings 5, then 3.
  auto text = select_relevant_passages(rows, "budget", 5 * 516);
  ASSERT_TRUE(text);
  // Each row starts i minutes in, so the header can be built from the single digit i.
  auto block = [&](int i) { return "[0" + std::to_string(i) + ":00]\nS: " + rows[i].transcript + "\n"; };
  const std::string gap = "[\u2026]\n";
  // Each block is 509 bytes and each gap marker 6, so this text is 2557 bytes long. It still needs
  // the full budget of 2580, as 516 is charged per passage.
  EXPECT_EQ(*text, block(0) + block(1) + gap + block(3) + block(4) + block(5) + gap);
  // One byte less: the preceding neighbour no longer fits.
  EXPECT_EQ(*select_relevant_passages(rows, "budget", 5 * 516 - 1), block(0) + block(1) + gap + block(4) + block(5) + gap);
}

// The term matches, so there is a result, but no passage fits in 10 bytes and its text is empty.
TEST(Passages, budget_below_every_passage_gives_empty_text) {
  std::vector<database::TranscriptRow> rows{row("budget")};
  auto text = select_relevant_passages(rows, "budget", 10);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
}

// Names are trimmed and blank ones dropped, but duplicates stay. One entry that is not a string,
// or broken JSON, voids the whole list, while a trailing line break does no harm.
TEST(Participants, forgiving_reader) {
  EXPECT_TRUE(parse_participant_names(std::nullopt).empty());
  EXPECT_TRUE(parse_participant_names("[]").empty());
  EXPECT_EQ(parse_participant_names(R"(["Alice","   "," Bob","Bob"])"), (std::vector<std::string>{"Alice", "Bob", "Bob"}));
  EXPECT_TRUE(parse_participant_names(R"(["Alice",1])").empty());
  EXPECT_TRUE(parse_participant_names(R"(["Alice"],)").empty());
  EXPECT_EQ(parse_participant_names("[\"Alice\"]\n"), std::vector<std::string>{"Alice"});
}

}  // namespace
}  // namespace vl::summary
