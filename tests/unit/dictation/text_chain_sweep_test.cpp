/*
 * Feeds random takes through language guess, filler removal, voice commands and tone, in that
 * order, and checks properties instead of exact results. Well-formed UTF-8 must stay well-formed
 * after the text passes, and trimmed results must really be trimmed. The output of one pass is the
 * input of the next, so a failure may stem from text that an earlier pass made.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "dictation/settings.hpp"
#include "dictation/text_commands.hpp"
#include "dictation/text_language.hpp"
#include "dictation/text_tone.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

// Pieces that sit on the edges of the passes: commands, fillers, quotes, marks, case mappings
// that change length, white space other than spaces, and ill-formed bytes.
constexpr std::array<std::string_view, 44> kSweepPieces{
    "um",  "Um, ",  "uh,", "ähm", "ÄH ", "comma", "Komma,", "new line", "neuer Absatz", "absatz.",
    "scratch that.", "Streich das", "at sign", "hello", "Hallo", "Anna", "O\u2019Neil", "\"", "\u201E",
    "\u201C", "\u00AB", "\u00BB", "'", "don't", ".", ",", "!", "?", " ", "  ", "\n", "\t", "\u3000", "\u00DF",
    "\uFB01", "\u0130", "a\u0308", "\u4E2D\u6587", "\u0663", "the", "\xff", "\xe2\x80", "question mark", "@"};

// Draws 0 to 12 pieces, so empty takes occur too. With no space after about 40% of them, words can
// run together: "um" and "comma" may become "umcomma". Adding a piece or a draw changes the takes
// that the fixed start value gives.
std::string sweep_take(std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> count(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, kSweepPieces.size() - 1);
  std::bernoulli_distribution spaced(0.6);
  std::string take;
  for (std::size_t n = count(random); n > 0; --n) {
    take.append(kSweepPieces[pick(random)]);
    if (spaced(random)) take.push_back(' ');
  }
  return take;
}

TEST(DictationTextChainSweep, every_pass_keeps_well_formed_text_well_formed_and_trims_as_it_says) {
  std::mt19937 random(20261218);  // fixed random start value: the same takes on every run
  for (int i = 0; i < 4000; ++i) {
    const std::string take = sweep_take(random);
    // An ill-formed take may stay ill-formed, so the UTF-8 checks below apply just when this is
    // true; the trim checks hold either way.
    const bool valid = text::is_valid_utf8(take);
    const std::string guessed = detect_text_language(take, "auto");
    ASSERT_TRUE(guessed == "en" || guessed == "de" || guessed == "auto") << take;
    // The guess may repeat "en" or be "auto", which has no rules. With 3 languages and 2 cleanup
    // levels, 4000 takes give 24,000 command runs.
    for (const std::string_view language : {std::string_view("en"), std::string_view("de-AT"), std::string_view(guessed)}) {
      for (const Cleanup cleanup : {Cleanup::none, Cleanup::light}) {
        const std::string cleaned = remove_filler_words(take, language, cleanup);
        ASSERT_EQ(cleaned, text::trim(cleaned)) << take;
        ASSERT_TRUE(!valid || text::is_valid_utf8(cleaned)) << take;
        const std::string commanded = apply_voice_commands(cleaned, language);
        ASSERT_TRUE(!supports_text_rules(language) || commanded == text::trim(commanded)) << take;
        ASSERT_TRUE(!valid || text::is_valid_utf8(commanded)) << take;
        for (const Tone tone : {Tone::casual, Tone::formal}) {
          const std::string toned = apply_tone_punctuation(commanded, tone, language);
          ASSERT_TRUE(!valid || text::is_valid_utf8(toned)) << take;
          // Casual tone promises no white space at the end, and that just for languages with
          // rules, so formal results are not checked for it.
          ASSERT_TRUE(tone != Tone::casual || !supports_text_rules(language) || toned == text::trim_end(toned))
              << take;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vl::dictation
