/*
 * Checks the two passes that clean a dictated take: one removes hesitation words, the other turns
 * spoken phrases such as "new line" or "question mark" into marks, breaks and deletions. The
 * language code selects English, German or no rules. Tables pair an input with its exact output,
 * white space included. The final test chains the passes, fillers first, so that the commands work
 * on text without hesitations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/settings.hpp"
#include "dictation/text_commands.hpp"

namespace vl::dictation {
namespace {

// Rows are independent, since a call receives nothing but the text and the language code.
struct VoiceCommandCase {
  std::string language;
  std::string input;
  std::string expected;
};

// The cleanup level is part of the row because Cleanup::none keeps fillers even in a language that
// has rules for them.
struct FillerCase {
  std::string language;
  Cleanup cleanup;
  std::string input;
  std::string expected;
};

// A spoken mark joins the word before it and absorbs marks around the phrase: "Is it ready,
// question mark" loses its comma, and "Done full stop." ends with one stop. Breaks keep the mark
// before them but drop the one after, so "Hello. New line. World" becomes "Hello.", a break and
// "World". An at sign instead joins the word after it and drops a comma before it.
TEST(DictationVoiceCommands, spoken_punctuation_breaks_at_signs_and_deletions_take_effect) {
  // Deletion removes the sentence before the phrase, and a break that led into it: "Line one. New
  // line Line two. Scratch that." leaves "Line one." With nothing before it, the result is empty.
  // A greeting followed by capitalised names and a break gains a comma after the names, and a
  // typed comma after the greeting word goes: "Hi, Anna Maria new line" gives "Hi Anna Maria,". A
  // spoken comma stays and blocks this, as do five names or "Dear".
  const std::vector<VoiceCommandCase> cases = {
      {"en", "Hello comma how are you question mark", "Hello, how are you?"},
      {"en", "Is it ready, question mark", "Is it ready?"},
      {"en", "Done full stop.", "Done."},
      {"en", "Great exclamation mark", "Great!"},
      {"en", "One semicolon two add a period", "One; two."},
      {"en", "First point. Second point. Scratch that. Third point.", "First point. Third point."},
      {"en", "First point. Second point. Delete that.", "First point."},
      {"en", "Line one. New line Line two. Scratch that.", "Line one."},
      {"en", "Scratch that.", ""},
      {"en", "Hello Anna new paragraph Thanks for the update", "Hello Anna,\n\nThanks for the update"},
      {"en", "Hi, Anna Maria new line see you", "Hi Anna Maria,\nsee you"},
      {"en", "Hello. New line. World", "Hello.\nWorld"},
      {"en", "Dear Anna new paragraph Thanks", "Dear Anna\n\nThanks"},
      {"en", "Hi comma Anna new line see you", "Hi, Anna\nsee you"},
      {"en", "Hi Anna Maria Luise Sophie Clara new line x", "Hi Anna Maria Luise Sophie Clara\nx"},
      {"en", "Hi Anne-Marie O\u2019Neil new line Thanks", "Hi Anne-Marie O\u2019Neil,\nThanks"},
      {"en", "HELLO Anna new line x", "HELLO Anna,\nx"},   // the greeting word in any case
      {"en", "Hello anna new line x", "Hello anna\nx"},    // names begin with a capital
      {"en", "Ping at sign Anna about it", "Ping @Anna about it"},
      {"en", "Ping at sign   Anna", "Ping @Anna"},
      {"en", "Mail to, at sign x", "Mail to @x"},
      {"en", "At sign Anna hello", "@Anna hello"},
      {"en", "New line hello", "hello"},
      {"en", "don't comma go", "don't, go"},
      {"en-GB", "HELLO COMMA WORLD", "HELLO, WORLD"},
      {"en", "Add theme comma ok", "Add theme, ok"},  // "theme" is not "the"
      {"en", "", ""},
      {"en", "\xff comma ok \xfe", "\xff, ok \xfe"},  // ill-formed bytes pass through untouched
      {"de", "Hallo Anna neuer Absatz wie geht es dir Fragezeichen", "Hallo Anna,\n\nwie geht es dir?"},
      {"de", "Erster Satz. Absatz. Zweiter Satz.", "Erster Satz.\n\nZweiter Satz."},
      {"de", "Erster Satz, Absatz, zweiter", "Erster Satz,\n\nzweiter"},
      {"de-AT", "Erster Satz. Zweiter Satz. LÖSCHE DAS.", "Erster Satz."},
      {"de", "Hallo Ärger neue Zeile Text", "Hallo Ärger,\nText"},
      {"de_CH", "Ja Komma nein Ausrufezeichen", "Ja, nein!"},
      {"de", "Schreib an at zeichen Anna", "Schreib an @Anna"},
      {"de", "Streich das.", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_voice_commands(c.input, c.language), c.expected) << c.language << " / \"" << c.input << '"';
}

TEST(DictationVoiceCommands, phrases_stay_words_when_quoted_after_an_article_or_not_standing_alone) {
  const std::vector<VoiceCommandCase> cases = {
      {"en", "I will scratch that itch", "I will scratch that itch"},
      {"en", "Add the comma here", "Add the comma here"},
      {"en", "Write a new line", "Write a new line"},
      {"en", "Put this question mark there", "Put this question mark there"},
      {"en", "He said \"comma\" twice", "He said \"comma\" twice"},
      {"en", "He said \u201Cnew line\u201D twice", "He said \u201Cnew line\u201D twice"},
      {"en", "It's \u2018comma\u2019 here", "It's \u2018comma\u2019 here"},
      {"en", "He said \"comma\" comma then left", "He said \"comma\", then left"},  // the quote has closed
      {"en", "A closing \u201D comma here", "A closing \u201D, here"},  // a closing mark opens nothing
      {"de", "Sie sagte \u201EKomma\u201C dazu", "Sie sagte \u201EKomma\u201C dazu"},
      {"de", "Sie sagte \u00ABKomma\u00BB dazu", "Sie sagte \u00ABKomma\u00BB dazu"},
      {"de", "Sie sagte \u00BBKomma\u00AB dazu", "Sie sagte \u00BBKomma\u00AB dazu"},
      {"de", "Der Absatz ist lang", "Der Absatz ist lang"},
      {"de", "Ein langer Absatz folgt", "Ein langer Absatz folgt"},  // "absatz" not alone as a clause
      {"de", "Schreib einfach Komma", "Schreib einfach Komma"},
      {"de", "Ich streich das Haus", "Ich streich das Haus"},
      // Word boundaries hold in every script: no command inside a longer word.
      {"en", "Commas and commander", "Commas and commander"},
      {"en", "\u043F\u0440\u0438\u0432\u0435\u0442comma ok", "\u043F\u0440\u0438\u0432\u0435\u0442comma ok"},
      {"de", "Das Kommando steht", "Das Kommando steht"},
      {"de", "Ä\u0308komma", "Ä\u0308komma"},  // a combining mark is part of the word
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_voice_commands(c.input, c.language), c.expected) << c.language << " / \"" << c.input << '"';
}

TEST(DictationVoiceCommands, languages_without_rules_leave_the_text_as_it_came) {
  // Codes are matched in lower case and as a whole, so "EN" and "eng" have no rules. The outer
  // spaces survive as well: without rules this pass does not even trim, unlike
  // remove_filler_words.
  for (const std::string language : {"auto", "", "fr", "EN", "eng"}) {
    EXPECT_EQ(apply_voice_commands("  Hello comma world new line  ", language), "  Hello comma world new line  ")
        << language;
  }
}

TEST(DictationFillerWords, hesitations_go_and_a_new_sentence_gets_its_capital) {
  const std::vector<FillerCase> cases = {
      {"en", Cleanup::light, "Um, so we start", "So we start"},
      {"en", Cleanup::medium, "Okay. Um, let's go", "Okay. Let's go"},
      {"en", Cleanup::light, "Um, iPhone is great", "iPhone is great"},
      {"en", Cleanup::light, "We go uh now", "We go now"},
      {"en", Cleanup::light, "Umbrella and hum", "Umbrella and hum"},
      {"en", Cleanup::light, "I think, um, we should", "I think, we should"},
      {"en", Cleanup::light, "um, uh, erm so", "So"},  // one run of fillers is one match
      {"en", Cleanup::light, "Okay! UHM, yes", "Okay! Yes"},
      {"en", Cleanup::light, "Let's go um", "Let's go"},
      {"en", Cleanup::light, "Um", ""},
      {"en", Cleanup::light, "", ""},
      {"en", Cleanup::light, "Um \xff, uh", "\xff,"},
      {"en", Cleanup::light, "Um \uFB01ne", "FIne"},  // the capital may be more than one character
      {"en", Cleanup::light, "Okay. Um\tuh now", "Okay. \tUh now"},  // the capitalised word was a filler
      {"en", Cleanup::light, "Um, 3 apples", "3 apples"},
      {"en", Cleanup::light, "Um, ähm, gut", "Ähm, gut"},  // German fillers are not English ones
      {"en", Cleanup::light, "\u041F\u0440\u0438\u0432\u0435\u0442 um \u043C\u0438\u0440", "\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440"},
      {"en", Cleanup::light, "\u043F\u0440\u0438um ok", "\u043F\u0440\u0438um ok"},  // no boundary inside a word
      {"en-US", Cleanup::light, "  uh hello  ", "Hello"},
      {"de", Cleanup::light, "ähm, also", "Also"},
      {"de", Cleanup::light, "ÄHM, gut. Öh, äh ja", "Gut. Ja"},
      {"de-AT", Cleanup::medium, "Wir äh gehen", "Wir gehen"},
      {"de", Cleanup::light, "Um, ja", "Um, ja"},  // English fillers are not German ones
      {"de", Cleanup::light, "Ähnlich", "Ähnlich"},
      {"en", Cleanup::light, "We um\u0308 go", "We um\u0308 go"},  // a combining mark belongs to the word
  };
  for (const auto& c : cases)
    EXPECT_EQ(remove_filler_words(c.input, c.language, c.cleanup), c.expected) << c.language << " / \"" << c.input << '"';
}

TEST(DictationFillerWords, no_cleanup_or_no_rules_only_trims) {
  const std::vector<FillerCase> cases = {
      {"en", Cleanup::none, "  um, hello  ", "um, hello"},
      {"auto", Cleanup::light, "\u3000um, hello\n", "um, hello"},
      {"", Cleanup::medium, " uh ", "uh"},
      {"fr", Cleanup::light, "euh, um bon ", "euh, um bon"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remove_filler_words(c.input, c.language, c.cleanup), c.expected) << c.language << " / \"" << c.input << '"';
}

TEST(DictationTextChain, fillers_then_commands_give_a_clean_take) {
  const std::string take = "Um, hello Anna new paragraph uh I think comma we should go full stop";
  EXPECT_EQ(apply_voice_commands(remove_filler_words(take, "en", Cleanup::light), "en"),
            "Hello Anna,\n\nI think, we should go.");
}

}  // namespace
}  // namespace vl::dictation
