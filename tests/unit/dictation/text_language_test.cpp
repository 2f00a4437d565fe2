#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/text_language.hpp"

namespace vl::dictation {
namespace {

struct TakeLanguageCase {
  std::string language;
  std::string take;
  std::string expected;
};

TEST(DictationTextLanguage, a_set_language_stays_and_auto_is_guessed_from_the_take) {
  const std::vector<TakeLanguageCase> cases = {
      {"de-AT", "I think we should go", "de-AT"},
      {"EN", "Ich möchte das nicht", "EN"},
      {"AUTO", "I think we should go", "AUTO"},  // only the exact "auto" asks for a guess
      {"fr", "anything", "fr"},
      {"auto", "Comma.", "en"},
      {"", "Comma.", "en"},
      {"auto", "Absatz", "de"},
      {"", "Absatz", "de"},
      {"auto", "Semicolon", "auto"},
      {"auto", "I think we should go", "en"},
      {"", "Ich möchte das nicht", "de"},
      {"auto", "Hello", "auto"},
      {"auto", "hello hello hallo", "auto"},
      {"auto", "Bitte call me", "auto"},
      {"auto", "I'm late", "auto"},
      {"auto", "", "auto"},
      {"", "", "auto"},
      // Whole-take phrases: any case, white space around, closing marks stripped repeatedly.
      {"auto", "  NEUE ZEILE?!  ", "de"},
      {"auto", "\u3000Scratch that...\u00a0", "en"},
      {"auto", "Komma", "de"},  // in both marker lists, but the phrase table says German
      {"auto", "comma .", "auto"},  // a space stops the stripping; one marker only
      {"auto", "new line please", "auto"},  // not a whole phrase; one marker
      // Unicode case: upper-case umlauts lower to the marker words.
      {"auto", "ICH MÖCHTE DAS", "de"},
      {"auto", "DAS IST GUT, DANKE", "de"},
      // Digits split words; letters of other scripts join them.
      {"auto", "we2the", "en"},
      {"auto", "das中文 die中文", "auto"},
      {"auto", "das, die", "de"},
      {"auto", "Привет, как дела", "auto"},
      // More than twice the other count.
      {"auto", "I think we should go und das", "auto"},  // 3 English is not more than twice 2 German
      {"auto", "we you the and das", "en"},              // 4 English, 1 German
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_text_language(c.take, c.language), c.expected) << c.language << " / \"" << c.take << '"';
}

TEST(DictationTextLanguage, rules_exist_for_english_and_german_codes_only) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"en", true},     {"de", true},     {"en-GB", true},  {"de_CH", true}, {"de-AT", true},
      {"auto", false},  {"", false},      {"eng", false},   {"EN", false},   {"fr", false},
      {"e", false},     {"-en", false},   {"en_", true},    {"deu", false},  {"De", false},
  };
  for (const auto& [language, supported] : cases) EXPECT_EQ(supports_text_rules(language), supported) << language;
  EXPECT_TRUE(uses_german_rules("de-AT"));
  EXPECT_TRUE(uses_german_rules("de"));
  EXPECT_FALSE(uses_german_rules("en-GB"));
  EXPECT_FALSE(uses_german_rules(""));
}

}  // namespace
}  // namespace vl::dictation
