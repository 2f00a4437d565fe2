/*
 * Checks the text side of the AI clean-up: what is sent to the model and which of its replies may
 * stand in for the dictation. The guard tables pair a dictation with a reply and the expected
 * verdict of cleanup_edit_is_faithful, first for plain edits and then for spoken self-corrections.
 * The remaining tests cover the tags taken off a reply, the system prompt with its vocabulary
 * terms, and the message that wraps the dictation. Nothing here needs a model or a server.
 */
#include "dictation/polish_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::dictation {
namespace {

struct GuardCase {
  const char* name;
  std::string before;
  std::string after;
  bool accepted;
};

TEST(CleanupGuard, accepts_punctuation_and_case_and_refuses_changes_of_meaning) {
  // Raising a letter is accepted in the middle of a line (brücke to Brücke); lowering one passes
  // in the first word but not later: Well may become well, Anna may not become anna. Line breaks
  // must match, while spaces inside a line may change. One dash among eight words passes, three
  // among four do not.
  const std::vector<GuardCase> cases = {
      {"commas, stops and a capital", "so we ship it on monday then we rest", "So we ship it on monday, then we rest.",
       true},
      {"spacing within a line", "one two three four", "one  two three   four", true},
      {"names keep their capital", "send it to Anna and Bob today", "Send it to Anna and Bob today.", true},
      {"a lower-cased name", "send it to Anna and Bob today", "Send it to anna and Bob today.", false},
      {"the first word may change case", "Well we go now", "well, we go now.", true},
      {"a dropped negation", "i do not want the red one", "I do want the red one.", false},
      {"a negation's case at the start", "Nicht heute bitte sehr", "nicht heute, bitte sehr.", true},
      {"a capitalised word lower-cased", "we can NOT do that", "We can not do that.", false},
      {"a word swapped for another", "please buy milk and bread", "Please buy milk and butter.", false},
      {"words reordered", "please buy milk and bread", "Please buy bread and milk.", false},
      {"a decimal comma made a point", "the rate is 3,5 percent now", "The rate is 3.5 percent now.", false},
      {"numbers kept", "call me at 10.30 on day 12", "Call me at 10.30 on day 12.", true},
      {"a dropped question mark", "are you coming tonight?", "Are you coming tonight.", false},
      {"a question mark kept", "are you coming tonight?", "Are you coming tonight?", true},
      {"a line joined", "first line here\nsecond line here", "First line here. Second line here.", false},
      {"a line added", "first line here second line here", "First line here.\nSecond line here.", false},
      {"lines kept", "first line here\nsecond line here", "First line here.\nSecond line here.", true},
      {"an empty reply", "one two three four", "", false},
      {"German with umlauts", "über die brücke gehen wir", "Über die Brücke gehen wir.", true},
      {"a dash added as a word", "one two three four five six seven eight", "One two three four — five six seven eight.",
       true},
      {"too many new symbol words", "one two three four", "One — two — three — four.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanup_edit_is_faithful(c.before, c.after), c.accepted) << c.name;
}

TEST(CleanupGuard, takes_out_spoken_self_corrections) {
  // A correction phrase may take itself and up to six words before it out of the line: "to the
  // office i mean" goes, leaving "Send it home today". It needs words on both sides in its own
  // line. The limit of three corrections counts over the whole text, so with four lines the fourth
  // must stay as dictated.
  const std::vector<GuardCase> cases = {
      {"the example of the prompt", "Let's meet Thursday, no wait, Friday", "Let's meet Friday.", true},
      {"the phrase kept as it was", "Let's meet Thursday, no wait, Friday", "Let's meet Thursday, no wait, Friday.",
       true},
      {"three retracted words", "send it to the office i mean home today", "Send it home today.", true},
      {"German", "wir treffen uns um drei nein warte um vier", "Wir treffen uns um vier.", true},
      {"the phrase ends the line", "Let's meet Thursday, no wait", "Let's meet Thursday.", false},
      {"the phrase starts the line", "no wait we go home", "We go home.", false},
      {"seven retracted words are too many", "one two three four five six seven or rather eight nine",
       "Eight nine.", false},
      {"six retracted words", "zero one two three four five six or rather eight nine", "Zero eight nine.", true},
      {"three corrections combined", "a b i mean c d i mean e f i mean g h", "A g h.", true},
      {"three corrections, one per line", "a i mean b\nc i mean d\ne i mean f\ng i mean h", "B.\nD.\nF.\ng i mean h.",
       true},
      {"four corrections are too many", "a i mean b\nc i mean d\ne i mean f\ng i mean h", "B.\nD.\nF.\nH.", false},
      {"only within its own line", "we meet at noon\nno wait at one", "We meet at one.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanup_edit_is_faithful(c.before, c.after), c.accepted) << c.name;
  // The plain comparison makes no allowance for self-corrections: it refuses the pair that
  // cleanup_edit_is_faithful accepts in the first row above.
  EXPECT_FALSE(cleanup_edit_matches("Let's meet Thursday, no wait, Friday", "Let's meet Friday."));
}

// Either tag may be missing, and white space around the tags goes too. A reply of bare tags
// becomes empty, which the guard refuses.
TEST(CleanupGuard, strips_the_transcript_tags_of_a_reply) {
  EXPECT_EQ(strip_transcript_tags("  <transcript>\nHello there.\n</transcript> "), "Hello there.");
  EXPECT_EQ(strip_transcript_tags("Hello there.</transcript>"), "Hello there.");
  EXPECT_EQ(strip_transcript_tags("<transcript>Hello"), "Hello");
  EXPECT_EQ(strip_transcript_tags("<transcript></transcript>"), "");
  EXPECT_EQ(strip_transcript_tags("<transcript>"), "");
}

TEST(CleanupPrompt, has_the_fixed_text_and_at_most_fifty_short_terms) {
  EXPECT_EQ(kCleanupSystemText.size(), 906u);
  EXPECT_TRUE(kCleanupSystemText.ends_with("without tags, quotes or commentary."));
  EXPECT_EQ(build_cleanup_prompt({}), kCleanupSystemText);
  // An empty term, a blank one and one of 41 characters are dropped; with no term left, the
  // introducing sentence is left out as well.
  EXPECT_EQ(build_cleanup_prompt({"", "  \t ", std::string(41, 'x')}), kCleanupSystemText);

  const std::string intro = "\n\nWhen these terms occur, spell and capitalize them exactly like this: ";
  EXPECT_EQ(intro.size(), 71u);
  // White space inside a term shrinks to one space, a repeated term stays repeated, and 40
  // characters are still allowed.
  EXPECT_EQ(build_cleanup_prompt({"  Vantiro \n  Log ", "gRPC", "gRPC", std::string(40, 'y')}),
            std::string(kCleanupSystemText) + intro + "Vantiro Log, gRPC, gRPC, " + std::string(40, 'y'));
  // Forty characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "ä";
  EXPECT_NE(build_cleanup_prompt({umlauts}), kCleanupSystemText);

  // Counts commas after the introducing sentence, which works because the terms used here hold
  // none. At least one term must survive, or the prompt has no such sentence to skip.
  const auto count_terms = [&](const std::vector<std::string>& terms) {
    const std::string prompt = build_cleanup_prompt(terms);
    const std::string line = prompt.substr(kCleanupSystemText.size() + intro.size());
    return std::count(line.begin(), line.end(), ',') + 1;
  };
  std::vector<std::string> thirty;
  // Terms 0, 10 and 20 are 41 characters long and fall out, which leaves 27.
  for (int i = 0; i < 30; ++i) thirty.push_back(i % 10 == 0 ? std::string(41, 'z') : "term" + std::to_string(i));
  EXPECT_EQ(count_terms(thirty), 27);
  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("t" + std::to_string(i));
  EXPECT_EQ(count_terms(seventy), 50);
  EXPECT_TRUE(build_cleanup_prompt(seventy).ends_with(", t49"));
}

TEST(CleanupPrompt, wraps_the_dictation_in_transcript_tags) {
  EXPECT_EQ(build_cleanup_message("hello there"),
            "<transcript>\nhello there\n</transcript>\n\nReturn only the cleaned-up transcript text.");
}

}  // namespace
}  // namespace vl::dictation
