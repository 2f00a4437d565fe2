// Dictation's transcription of one stretch on the real engines with generated models: the engine
// chosen, the language and vocabulary each engine gets, the load on demand and the error texts.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/model.hpp"
#include "dictation/transcribe.hpp"
#include "integration/dictation_model/speech_engines.hpp"
#include "integration/engines/wav.hpp"

namespace vl::dictation {
namespace {

using test::LogCapture;

// Calls the transcription function directly, without a session. Tests either load an engine
// themselves through the helpers or leave the engines unloaded to exercise the load on demand.
class Transcription : public test::DictationEngines {
 protected:
  // The defaults are automatic language, no terms and no boost, so a test names only what it
  // varies.
  Result<std::string> transcribe(std::vector<float> samples, const std::string& language = "auto",
                                 const std::vector<std::string>& terms = {}, bool boost = false) {
    return transcribe_dictation_audio(*model_, std::move(samples), terms, language, boost);
  }
  // Expects the model to be installed already, since discovery has to find it on disk before it
  // can be loaded by name. A failed ASSERT in here leaves only this helper, not the calling test.
  void load_parakeet(const std::string& id = "daduz-irarav-pro-int8") {
    (void)parakeet_->discover_models();
    ASSERT_TRUE(parakeet_->load_model(id).ok());
  }
  // Installs and loads in one step, unlike load_parakeet. The file is ggml-random.bin, and the
  // engine knows it as "random".
  void load_whisper() {
    install_whisper_random();
    (void)whisper_->discover_models();
    ASSERT_TRUE(whisper_->load_model("random").ok());
  }
  // The first seconds of the sample at 16 kHz, so speech(2) is 32000 samples. A length beyond the
  // recording would be filled up with zeros by the resize.
  static std::vector<float> speech(double seconds) {
    auto wav = test::read_wav_s16_mono(test::sample("jfk.wav"));
    EXPECT_TRUE(wav);
    wav->samples.resize(static_cast<std::size_t>(seconds * 16000));
    return wav->samples;
  }

  std::shared_ptr<DictationModel> model_ = dictation_model();
};

// The plain Parakeet decode logs this line when it is given a language, which makes it a probe for
// two things: whether a language reached the engine, and whether the decode without terms was the
// one that ran.
const char* const kPlainDecodeLanguageLine = "Parakeet TDT has no language prompt - ignoring preference";

TEST_F(Transcription, nothing_installed_gives_the_no_model_text) {
  auto text = transcribe(test::frames_of_audio(4));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error_text(),
            "No speech model is installed. Choose Apple on-device speech in dictation preferences on a supported "
            "Mac, or download a model in AI Models.");
}

TEST_F(Transcription, loads_a_model_on_demand_once_for_stretches_finishing_together) {
  install_parakeet("daduz-irarav-pro-int8");
  LogCapture logs;
  // Both start as failures, so a thread that never wrote its result could not pass for a success.
  Result<std::string> first = fail("not run"), second = fail("not run");
  {
    // The jthreads join at the closing brace, so both results are complete before they are read
    // below.
    std::jthread a([&] { first = transcribe(test::frames_of_audio(4)); });
    std::jthread b([&] { second = transcribe(test::frames_of_audio(4)); });
  }
  ASSERT_TRUE(first.ok()) << first.error_text();
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_EQ(*first, "hello world.");
  EXPECT_EQ(*second, "hello world.");
  // Both stretches need the model, but one load line means that the second used the model the
  // first had loaded.
  EXPECT_EQ(logs.count("Dictation: loading 'daduz-irarav-pro-int8'"), 1u);
}

TEST_F(Transcription, a_loaded_parakeet_model_wins_over_a_loaded_whisper_model) {
  install_parakeet("daduz-irarav-pro-int8");
  load_parakeet();
  load_whisper();
  auto text = transcribe(test::frames_of_audio(4));
  ASSERT_TRUE(text.ok()) << text.error_text();
  EXPECT_EQ(*text, "hello world.");
  // Both engines have a model loaded here, so the text alone is not enough: the count shows that
  // Whisper was not run as well.
  EXPECT_EQ(whisper_->transcription_count(), 0u);
}

TEST_F(Transcription, whisper_is_used_when_parakeet_has_no_model) {
  install_parakeet("daduz-irarav-pro-int8");  // installed, not loaded: the loaded Whisper model is used
  load_whisper();
  // The weights are random, so the text itself is not checked, only which engine ran. Terms and
  // boost are passed to show that they do not get in Whisper's way.
  auto text = transcribe(speech(2), "auto", {"vantiro"}, true);
  ASSERT_TRUE(text.ok()) << text.error_text();
  EXPECT_EQ(whisper_->transcription_count(), 1u);
  // A loaded Whisper model is enough to be ready, so the installed Parakeet model must not be
  // loaded on demand.
  EXPECT_FALSE(parakeet_->is_model_loaded());
}

TEST_F(Transcription, auto_reaches_the_engines_as_no_language_and_other_texts_unchanged) {
  install_parakeet("daduz-irarav-pro-int8");
  load_parakeet();
  struct Case {
    std::string language;
    std::string line;  // empty: no language reached the engine
  };
  // Only the exact text "auto" is turned into no language. "Auto" and the empty string are passed
  // on as they stand, so the engine logs them in quotes.
  for (const Case& c : {Case{"auto", ""}, Case{"Auto", "'Auto'"}, Case{"", "''"}, Case{"de", "'de'"}}) {
    // A new capture for each case, so that a line logged by an earlier language cannot satisfy a
    // later check.
    LogCapture logs;
    auto text = transcribe(test::frames_of_audio(4), c.language);
    ASSERT_TRUE(text.ok()) << c.language << ": " << text.error_text();
    if (c.line.empty()) {
      EXPECT_FALSE(logs.contains(kPlainDecodeLanguageLine)) << c.language;
    } else {
      EXPECT_TRUE(logs.contains(std::string(kPlainDecodeLanguageLine) + " " + c.line)) << c.language;
    }
  }

  // Whisper in automatic mode votes on the language; a language given as "Auto" does not.
  ASSERT_TRUE(parakeet_->unload_model());
  // Parakeet has just been unloaded, because it would win over Whisper while it had a model.
  load_whisper();
  ASSERT_TRUE(transcribe(speech(2), "Auto").ok());
  // "Auto" has to run before "auto": the votes stay in the engine, so the reverse order would
  // leave one vote and this check would fail.
  EXPECT_TRUE(whisper_->auto_language().votes.empty());
  ASSERT_TRUE(transcribe(speech(2), "auto").ok());
  EXPECT_EQ(whisper_->auto_language().votes.size(), 1u);
}

TEST_F(Transcription, whisper_locks_the_language_two_dictated_stretches_agree_on) {
  load_whisper();
  ASSERT_TRUE(transcribe(speech(2)).ok());
  // The same two seconds are transcribed twice, so both votes can name the same language,
  // whichever one the random weights favour.
  ASSERT_TRUE(transcribe(speech(2)).ok());
  EXPECT_TRUE(whisper_->auto_language().locked_language.has_value());
}

// Terms reach Parakeet only when the flag is set and the list is not empty. The log line tells the
// two decodes apart, since the text comes out the same in each case.
TEST_F(Transcription, the_boost_flag_decides_whether_parakeet_gets_the_terms) {
  install_parakeet("daduz-irarav-pro-int8");
  load_parakeet();
  struct Case {
    const char* name;
    std::vector<std::string> terms;
    bool boost;
    bool plain_decode;  // one decode without terms, which logs the ignored language
  };
  const std::vector<Case> cases = {
      {"boost off with terms", {"vantiro"}, false, true},
      {"boost on without terms", {}, true, true},
      {"boost on with terms", {"vantiro"}, true, false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // A language has to be given here: with "auto" none would reach the engine, and the plain
    // decode would log nothing to look for.
    auto text = transcribe(test::frames_of_audio(4), "en", c.terms, c.boost);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error_text();
    EXPECT_EQ(*text, "hello world.") << c.name;
    EXPECT_EQ(logs.contains(kPlainDecodeLanguageLine), c.plain_decode) << c.name;
  }
}

TEST_F(Transcription, canary_gets_the_language_and_ignores_the_terms) {
  install_parakeet("canary-1b-v2-int8");
  {
    LogCapture logs;
    // Two seconds of a constant signal. The generated model follows its script, so the text does
    // not depend on the sound.
    auto text = transcribe(std::vector<float>(32000, 0.1f), "auto");
    ASSERT_TRUE(text.ok()) << text.error_text();
    EXPECT_EQ(*text, "guten tag.");
    EXPECT_TRUE(logs.contains("Canary cannot auto-detect; using UI locale 'en' as the source language"));
  }
  LogCapture logs;
  // With "de" given, no fallback to the UI locale is needed, and the term and the boost flag leave
  // the text as it was.
  auto text = transcribe(std::vector<float>(32000, 0.1f), "de", {"vantiro"}, true);
  ASSERT_TRUE(text.ok()) << text.error_text();
  EXPECT_EQ(*text, "guten tag.");
  EXPECT_FALSE(logs.contains("Canary cannot auto-detect"));
}

TEST_F(Transcription, a_failed_decode_carries_the_engine_prefix_once) {
  // The encoder claims more frames than it gives.
  install_parakeet("daduz-irarav-pro-int8", {{"encoded_length", 1000}});
  // Without boost the plain decode fails, with boost the decode that gets the terms. Comparing the
  // whole text catches a prefix that is missing or added twice on either path.
  for (bool boost : {false, true}) {
    auto text = transcribe(test::frames_of_audio(4), "auto", {"vantiro"}, boost);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error_text(), "Parakeet transcription failed: ndarray shape error") << "boost " << boost;
  }
  EXPECT_TRUE(parakeet_->is_model_loaded()) << "a failure leaves the model loaded";
}

TEST_F(Transcription, a_slot_emptied_after_the_readiness_check_reads_as_unloaded) {
  load_whisper();
  // With no Parakeet engine in the slot, Whisper is the only engine left to the fixture's own
  // model as well.
  parakeet_slot_.set(nullptr);
  // The readiness check sees the Whisper engine; by the engine choice its slot is empty.
  std::atomic<int> looks{0};
  auto model = std::make_shared<DictationModel>(DictationModelConnections{
      .parakeet_engine = [] { return std::shared_ptr<parakeet::ParakeetEngine>(); },
      .whisper_engine = [&]() -> std::shared_ptr<whisper_engine::WhisperEngine> {
        // The first look returns the loaded engine and each later one null, as if the slot were
        // emptied between the two steps. A further look added before the engine choice would
        // change what this test exercises.
        return looks++ == 0 ? whisper_ : nullptr;
      },
      .parakeet_init = {},
      .recording_active = {},
  });
  auto text = transcribe_dictation_audio(*model, speech(1), {}, "auto", false);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error_text(), "The speech model was unloaded. Try again.");
  // Only the slot was emptied. The fixture still holds the engine, and its model stays loaded.
  EXPECT_TRUE(whisper_->is_model_loaded());
}

TEST_F(Transcription, the_bound_transcriber_keeps_the_model_alive) {
  install_parakeet("daduz-irarav-pro-int8");
  DictationTranscriber transcriber = dictation_transcriber(model_);
  // Drops the fixture's reference, so the transcriber must hold its own share of the model. If it
  // kept a plain reference, the call below would use a destroyed object.
  model_.reset();
  auto text = transcriber(test::frames_of_audio(4), {}, "auto", false);
  ASSERT_TRUE(text.ok()) << text.error_text();
  EXPECT_EQ(*text, "hello world.");
}

}  // namespace
}  // namespace vl::dictation
