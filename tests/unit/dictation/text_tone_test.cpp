/*
 * Runs two text helpers over tables of literal inputs: one sets the closing punctuation and first
 * letter a tone asks for, the other sorts an application name into a style category. The tone
 * table is repeated for several language tags, and a second test holds tags that must give the
 * text back as it came. The rows share no state, so their order is free.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/settings.hpp"
#include "dictation/text_tone.hpp"

namespace vl::dictation {
namespace {

struct ToneCase {
  Tone tone;
  std::string text;
  std::string expected;
};

TEST(DictationTone, casual_drops_a_closing_full_stop_and_formal_closes_the_sentence) {
  // Casual keeps the stop after an abbreviation, a digit or an ellipsis. Formal adds one unless
  // the text already closes or ends in a space, so "hello " becomes "Hello " with its space kept.
  // Upper-casing can lengthen the text: "ßig" gives "SSig.".
  const std::vector<ToneCase> cases = {
      {Tone::casual, "Sounds good.", "Sounds good"},
      {Tone::casual, "Got it. Thanks.", "Got it. Thanks"},
      {Tone::casual, "Done.   ", "Done"},
      {Tone::casual, "Done.\u3000\n", "Done"},
      {Tone::casual, "Thanks, ok.", "Thanks, ok."},
      {Tone::casual, "Use e.g.", "Use e.g."},
      {Tone::casual, "Wait...", "Wait..."},
      {Tone::casual, "See you at 10am.", "See you at 10am."},
      {Tone::casual, "Siehe Kapitel\u0663.", "Siehe Kapitel\u0663."},  // a digit of another script
      {Tone::casual, "Great!", "Great!"},
      {Tone::casual, "Great!  ", "Great!"},
      {Tone::casual, "Bis gleich, Jürgen.", "Bis gleich, Jürgen"},
      {Tone::casual, "", ""},
      {Tone::formal, "thanks for the update", "Thanks for the update."},
      {Tone::formal, "see you soon!", "See you soon!"},
      {Tone::formal, "call me at 5", "Call me at 5."},
      {Tone::formal, "(see above)", "(see above)"},
      {Tone::formal, "hello ", "Hello "},
      {Tone::formal, "élan", "Élan."},
      {Tone::formal, "ßig", "SSig."},
      {Tone::formal, "straße", "Straße."},
      {Tone::formal, "x", "X."},
      {Tone::formal, "\u0434\u0430", "\u0414\u0430."},
      {Tone::formal, "", ""},
      {Tone::natural, "whatever it is.  ", "whatever it is.  "},
  };
  // A region after a hyphen or an underscore must not change the rules of the base language.
  for (const std::string language : {"en", "de", "en-GB", "de_CH"}) {
    for (const auto& c : cases)
      EXPECT_EQ(apply_tone_punctuation(c.text, c.tone, language), c.expected)
          << language << " / " << json_name(c.tone) << " / \"" << c.text << '"';
  }
}

TEST(DictationTone, languages_without_rules_leave_the_text_untouched) {
  // "EN" is here because tags are matched by case. Even the trailing spaces of "Done.  " must
  // survive.
  for (const std::string language : {"auto", "fr", "", "EN"}) {
    for (const Tone tone : {Tone::casual, Tone::formal}) {
      EXPECT_EQ(apply_tone_punctuation("Done.  ", tone, language), "Done.  ") << language;
      EXPECT_EQ(apply_tone_punctuation("hello", tone, language), "hello") << language;
    }
  }
}

TEST(DictationTone, application_names_fall_into_the_first_matching_category) {
  // Names match by part and without regard to case. "teams-mail" fits both work and email and
  // gives work; "MailSignal" fits email and personal and gives email, which pins the order of the
  // checks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Slack", "work"},          {"TeamsClient", "work"},  {"mattermost-desktop", "work"},
      {"OUTLOOK", "email"},       {"thunderbird", "email"}, {"Superhuman", "email"},
      {"geary-mail", "email"},    {"WhatsApp", "personal"}, {"Discord", "personal"},
      {"telegram-desktop", "personal"}, {"signal-desktop", "personal"}, {"MobileSMS", "personal"},
      {"notepad", "other"},       {"", "other"},            {"teams-mail", "work"},
      {"MailSignal", "email"},    {"\u0421lack", "other"},  // a Cyrillic letter is not an s
      {"SL\u0041CK", "work"},
  };
  for (const auto& [name, category] : cases) EXPECT_EQ(app_style_category(name), category) << '"' << name << '"';
}

}  // namespace
}  // namespace vl::dictation
