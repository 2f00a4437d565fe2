// Language choice, the auto-language vote and the prompt built from the two biases.
#include <gtest/gtest.h>
#include <whisper.h>

#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {
namespace {

// The folder does not exist, which construction accepts; the tests here need only the engine's
// settings, not a loaded model.
std::shared_ptr<WhisperEngine> engine() { return *WhisperEngine::new_with_models_dir("/nonexistent-models"); }

TEST(LanguageChoice, maps_the_callers_choice) {
  auto e = engine();
  // Only the exact lower-case words are special. An empty string and "Auto" pass through as
  // languages, unlike an absent choice, which leaves the language open.
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> language;
    bool translate;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {"auto", std::nullopt, false}, {"auto-translate", std::nullopt, true},
      {"", "", false},                     {"de", "de", false},           {"Auto", "Auto", false},
  };
  for (const auto& c : cases) {
    auto choice = e->effective_language(c.in);
    EXPECT_EQ(choice.language, c.language) << c.in.value_or("<none>");
    EXPECT_EQ(choice.translate, c.translate) << c.in.value_or("<none>");
  }
}

TEST(AutoLanguage, locks_the_first_language_with_two_votes_of_long_enough_audio) {
  auto e = engine();
  const int en = whisper_lang_id("en"), de = whisper_lang_id("de");
  test::LogCapture logs;
  e->lock_auto_language(1.49, en);  // too short to vote
  e->lock_auto_language(2.0, en);
  EXPECT_TRUE(logs.contains("Whisper auto-language vote: 'en' (1/2)"));
  e->lock_auto_language(1.5, de);
  e->lock_auto_language(9.0, 9999);  // unknown id: no vote
  // One vote each for en and de: the 1.49 s call and the unknown id added nothing.
  EXPECT_EQ(e->auto_language().votes.size(), 2u);
  // 1.5 s is just long enough. This is the second vote for en, so it locks even though de voted in
  // between, and the tally is emptied.
  e->lock_auto_language(1.5, en);
  EXPECT_EQ(e->auto_language().locked_language, "en");
  EXPECT_TRUE(e->auto_language().votes.empty());
  EXPECT_EQ(e->effective_language("auto").language, "en");
  EXPECT_EQ(e->effective_language(std::nullopt).language, "en");
  // The lock answers for "auto" and for no choice, but translation keeps detecting the language.
  EXPECT_EQ(e->effective_language("auto-translate").language, std::nullopt);
  e->lock_auto_language(5.0, de);  // ignored once locked
  EXPECT_EQ(e->auto_language().locked_language, "en");

  logs.clear();
  e->clear_auto_language();
  EXPECT_TRUE(logs.contains("Whisper auto-language lock cleared"));
  // The earlier message must go first, or the check below would find it; clearing an engine that
  // has no lock logs nothing.
  logs.clear();
  e->clear_auto_language();
  EXPECT_FALSE(logs.contains("cleared"));
}

TEST(BiasText, is_cleaned_and_cut_by_characters) {
  EXPECT_EQ(clean_bias_text("  Weekly sync  ", 600), "Weekly sync");
  EXPECT_EQ(clean_bias_text("   ", 600), std::nullopt);
  EXPECT_EQ(clean_bias_text("", 600), std::nullopt);
  EXPECT_EQ(clean_bias_text(std::nullopt, 600), std::nullopt);
  // The length of 5 is needed, since a plain literal would end at the first NUL. The NULs are
  // removed, not treated as the end.
  EXPECT_EQ(clean_bias_text(std::string("a\0b\0c", 5), 600), "abc");
  EXPECT_EQ(clean_bias_text(std::string(700, 'x'), 600)->size(), 600u);
  // Each ü takes two bytes, so a limit of 600 characters leaves 1200 bytes and no split character.
  std::string umlauts;
  for (int i = 0; i < 700; ++i) umlauts += "\xC3\xBC";
  EXPECT_EQ(clean_bias_text(umlauts, 600)->size(), 1200u);
  // Trimming covers Unicode spaces too, here U+3000 in front and U+00A0 behind.
  EXPECT_EQ(clean_bias_text("\xE3\x80\x80 ideographic space\xC2\xA0", 600), "ideographic space");
}

TEST(InitialPrompt, joins_context_and_vocabulary) {
  auto e = engine();
  EXPECT_EQ(e->initial_prompt(), std::nullopt);
  e->store_vocabulary_bias({"alpha", "beta", "gamma"});
  EXPECT_EQ(e->initial_prompt(), "alpha, beta, gamma");
  test::LogCapture logs;
  // The 11 characters logged are counted after trimming. Context goes before the vocabulary
  // whichever was stored first, and without both there is no prompt at all.
  e->store_context_bias("  Weekly sync  ");
  EXPECT_TRUE(logs.contains("Whisper context bias set (11 chars)"));
  EXPECT_EQ(e->initial_prompt(), "Weekly sync, alpha, beta, gamma");
  e->store_context_bias(std::nullopt);
  EXPECT_TRUE(logs.contains("Whisper context bias cleared"));
  e->store_vocabulary_bias({});
  EXPECT_TRUE(logs.contains("Whisper vocabulary bias cleared"));
  EXPECT_EQ(e->initial_prompt(), std::nullopt);
}

}  // namespace
}  // namespace vl::whisper_engine
