// Word timings of a Parakeet segment, from a generated model whose pieces come through its own
// vocab.txt, so the word marks reach the grouping the way a downloaded model delivers them.
#include "audio/pipeline/chunk.hpp"
#include "transcription/engine.hpp"
#include "transcription/segment.hpp"
#include "unit/transcription/engine_fixture.hpp"

namespace vl::transcription {
namespace {

using SegmentWords = test::EngineTest;

TEST_F(SegmentWords, parakeet_words_split_at_the_word_marks_of_the_vocabulary_file) {
  models().place_parakeet();
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  audio::PipelineAudioChunk segment;
  segment.data = test::frames_of_audio(4);
  segment.sample_rate = 16000;
  segment.chunk_id = 1;

  auto engine = create_transcription_engine(app_);
  ASSERT_TRUE(engine.ok()) << engine.error_text();
  auto result = transcribe_segment(std::move(segment), *engine, *transcription_, app_);
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_EQ(result->text, "hello world.");
  ASSERT_EQ(result->words.size(), 2u) << "the model emits ▁hello ▁world .";
  EXPECT_EQ(result->words[0].text, "hello");
  EXPECT_DOUBLE_EQ(result->words[0].start, 0.0);
  EXPECT_EQ(result->words[1].text, "world.");
  EXPECT_DOUBLE_EQ(result->words[1].start, static_cast<double>(0.08f));
}

}  // namespace
}  // namespace vl::transcription
