// A segment through a scripted recogniser: what each call carries to it, and how its failures
// become the kinds the worker tells apart.
#include <gtest/gtest.h>

#include "integration/transcription/event_log.hpp"
#include "transcription/segment.hpp"
#include "transcription/transcription_service.hpp"

namespace vl::transcription {
namespace {

class ScriptedRecogniser final : public speech::Recogniser {
 public:
  explicit ScriptedRecogniser(Result<speech::Recognition> answer) : answer_(std::move(answer)) {}

  Result<speech::Recognition> recognise(std::vector<float>, const speech::RecognitionParams& params) override {
    languages.push_back(params.language);
    return answer_;
  }
  bool is_model_loaded() const override { return true; }
  std::optional<std::string> get_current_model() const override { return "scripted"; }
  std::string display_name() const override { return "Scripted"; }

  std::vector<std::optional<std::string>> languages;

 private:
  Result<speech::Recognition> answer_;
};

audio::PipelineAudioChunk segment() {
  audio::PipelineAudioChunk chunk;
  chunk.data = std::vector<float>(16000, 0.1f);
  chunk.sample_rate = 16000;
  chunk.chunk_id = 7;
  return chunk;
}

TEST(SegmentRecogniser, each_call_carries_the_language_preference_of_that_moment) {
  shell::App app;
  TranscriptionService service;
  auto recogniser = std::make_shared<ScriptedRecogniser>(speech::Recognition{" hello ", 0.5f, true, {{"hello", 0.2}}});
  const TranscriptionEngine engine(TranscriptionEngine::Kind::Whisper, recogniser);

  auto first = transcribe_segment(segment(), engine, service, app);
  service.set_language_preference("de");
  auto second = transcribe_segment(segment(), engine, service, app);
  ASSERT_TRUE(first.ok() && second.ok()) << first.error_text() << second.error_text();
  EXPECT_EQ(recogniser->languages, (std::vector<std::optional<std::string>>{"auto", "de"}));
  EXPECT_EQ(second->text, "hello");
  EXPECT_EQ(second->confidence, 0.5f);
  EXPECT_TRUE(second->partial);
  ASSERT_EQ(second->words.size(), 1u);
  EXPECT_DOUBLE_EQ(second->words[0].start, 0.2);
}

TEST(SegmentRecogniser, a_local_failure_is_an_engine_failure_and_a_provider_keeps_its_kind) {
  using Kind = TranscriptionError::Kind;
  const struct {
    TranscriptionEngine::Kind engine;
    Error failure;
    std::string text;
    Kind kind;
  } cases[] = {
      {TranscriptionEngine::Kind::Parakeet, fail("No Parakeet model loaded. Please load a model first."),
       "Transcription engine failed: No Parakeet model loaded. Please load a model first.", Kind::EngineFailed},
      // An engine's own error code is not a transcription kind.
      {TranscriptionEngine::Kind::Whisper, Error("Transcription aborted", static_cast<int>(Kind::AudioTooShort)),
       "Transcription engine failed: Transcription aborted", Kind::EngineFailed},
      {TranscriptionEngine::Kind::Provider, TranscriptionError::audio_too_short(10, 4800),
       "Audio too short: 10 samples (minimum 4800)", Kind::AudioTooShort},
  };
  for (const auto& c : cases) {
    shell::App app;
    test::EventLog events(app);
    TranscriptionService service;
    const TranscriptionEngine engine(c.engine, std::make_shared<ScriptedRecogniser>(c.failure));
    auto out = transcribe_segment(segment(), engine, service, app);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error_text(), c.text);
    EXPECT_EQ(TranscriptionError::kind_of(out.error()), c.kind) << c.text;
    ASSERT_EQ(events.of("transcription-error").size(), 1u) << c.text;
    EXPECT_EQ(events.of("transcription-error")[0]["error"], c.text);
  }
}

}  // namespace
}  // namespace vl::transcription
