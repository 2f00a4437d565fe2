// A take's finish on the real model loading and transcription: the session hands the take to the
// speech engine through dictation's transcriber, which loads a model on demand.
#include <gtest/gtest.h>

#include "dictation/model.hpp"
#include "dictation/session.hpp"
#include "dictation/transcribe.hpp"
#include "integration/dictation_model/speech_engines.hpp"
#include "shell/app.hpp"
#include "transcription/vocabulary.hpp"

namespace vl::dictation {
namespace {

using test::LogCapture;

// A capture whose take is given in advance.
class GivenTakeCapture final : public SessionCapture {
 public:
  // There is nothing to start, because the samples come from the microphone when the capture is
  // stopped.
  void start_recording() override {}
  bool capture_thread_running() const override { return true; }
  // No live capture state exists, so a caller that looks for it here must cope with null.
  std::shared_ptr<DictationCaptureShared> shared() const override { return nullptr; }
};

// Pairs with the capture above: starting hands out a fresh GivenTakeCapture whatever device is
// asked for, and stopping drops that capture and answers with the stored take.
class GivenTakeMicrophone final : public SessionMicrophone {
 public:
  explicit GivenTakeMicrophone(SessionTakeAudio take) : take_(std::move(take)) {}
  std::unique_ptr<SessionCapture> start_capture(std::optional<std::string>, bool) override {
    return std::make_unique<GivenTakeCapture>();
  }
  Status open_capture(SessionCapture&) override { return ok(); }
  // The take is copied out, not moved, so stopping a second time would give the same samples
  // again.
  Result<SessionTakeAudio> stop_capture(std::unique_ptr<SessionCapture>) override { return take_; }

 private:
  SessionTakeAudio take_;
};

class TakeOnEngines : public test::DictationEngines {
 protected:
  // Runs one whole take through a new session: acquire, arm, then finish, in that order. The two
  // checks are EXPECT because ASSERT returns void and does not compile in a function that returns
  // a Result.
  Result<DictationOutcome> finish_take(std::vector<float> samples_16k) {
    DictationSessionParts parts;
    parts.microphone = std::make_shared<GivenTakeMicrophone>(SessionTakeAudio{std::move(samples_16k), 0, 16000, false});
    // The samples are at 16 kHz already, so the rate is ignored and they are copied as they are.
    parts.resample = [](std::span<const float> samples, std::uint32_t) -> Result<std::vector<float>> {
      return std::vector<float>(samples.begin(), samples.end());
    };
    parts.join_texts = [](const std::vector<std::string>& texts) {
      std::string out;
      // A space goes in only between two non-empty pieces: "a", "", "b" joins to "a b", without a
      // doubled or leading space.
      for (const auto& t : texts) out += (out.empty() || t.empty() ? "" : " ") + t;
      return out;
    };
    parts.transcribe = dictation_transcriber(model_);
    parts.correct_vocabulary = [](const std::string& text, const std::vector<std::string>& terms) {
      return transcription::apply_vocabulary_corrections(text, terms);
    };
    DictationSession session(std::move(parts), generation_);
    EXPECT_TRUE(session.acquire_dictation_capture(std::nullopt).ok());
    EXPECT_TRUE(session.arm_dictation_capture().ok());
    // The session was built on generation_ and nothing changes it in between, so the value passed
    // here matches the one the session sees.
    return session.finish_dictation_session(app_, DictationTakeSettings{}, {}, generation_.load());
  }

  shell::App app_;
  std::atomic<std::uint64_t> generation_{1};
  // Built before SetUp has created the engines. That works because the connections are lambdas
  // that read the slots only when the model asks for them.
  std::shared_ptr<DictationModel> model_ = dictation_model();
};

TEST_F(TakeOnEngines, a_take_is_transcribed_with_the_model_loaded_for_it) {
  install_parakeet("daduz-irarav-pro-int8");
  LogCapture logs;
  auto outcome = finish_take(test::frames_of_audio(16));
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_EQ(outcome->text, "hello world.");
  EXPECT_EQ(outcome->raw_text, "hello world.");
  EXPECT_EQ(outcome->language, "auto");
  EXPECT_EQ(logs.count("Dictation: loading 'daduz-irarav-pro-int8'"), 1u);
  // 16 frames of 80 ms are 1.28 s, logged as 1.3s, and "hello world." has 12 characters.
  EXPECT_TRUE(logs.contains("🗣️ Dictation: 1.3s audio -> 12 chars in "));
}

TEST_F(TakeOnEngines, a_take_with_no_model_installed_ends_with_the_no_model_text) {
  // No install call comes first, so the models folders are empty and loading on demand finds
  // nothing to load.
  auto outcome = finish_take(test::frames_of_audio(16));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error_text(), kNoSpeechModelInstalled);
}

}  // namespace
}  // namespace vl::dictation
