// The text side of a decode: the hallucination filter, segment joining and confidence.
#include <gtest/gtest.h>

#include "whisper_engine/transcript_text.hpp"

namespace vl::whisper_engine {
namespace {

TEST(HallucinationFilter, drops_stock_phrases_and_collapses_repetitions) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Thank you for watching!", ""},
      {"And then APPLAUSE broke out", ""},
      {"ha ha ha ha", ""},
      {"hmm", "hmm"},
      {"Hello  world", "Hello  world"},
      {"the the the cat sat", "the cat sat"},
      {"I think I think I think so", "I think I think so"},
      {"This is it. This is it.", "This is it."},
      {"yes yes yes yes", "yes"},
      {"Hello hello HELLO hello", ""},
      {"Yes yes YES no", "Yes yes YES no"},
      {"We  met   on Monday again", "We met on Monday again"},
  };
  // All rows share this assertion, so the streamed input tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(clean_whisper_hallucinations(c.in), c.out) << c.in;
}

TEST(SegmentJoining, trims_segments_and_skips_blank_ones) {
  EXPECT_EQ(join_segment_texts({" Hello", "   ", " world "}), "Hello world");
  EXPECT_EQ(join_segment_texts({}), "");
  // Invalid UTF-8 from the library becomes the replacement character, never a broken string.
  EXPECT_EQ(join_segment_texts({" caf\xC3"}), "caf\xEF\xBF\xBD");
}

TEST(SegmentConfidence, scores_by_segment_length_before_filtering) {
  EXPECT_FLOAT_EQ(segments_confidence({}), 0.0f);
  EXPECT_FLOAT_EQ(segments_confidence({std::string(45, 'a')}), 0.55f);
  // The empty segment does not pull the score down, and 200 characters score no more than the 45
  // above.
  EXPECT_FLOAT_EQ(segments_confidence({"", std::string(200, 'a')}), 0.55f);
  const std::vector<std::string> stock{" Thank you for watching."};
  // This text has 24 characters with its leading space; 24 giving 0.34 and 45 giving 0.55 both fit
  // 0.10 plus 0.01 per character.
  EXPECT_NEAR(segments_confidence(stock), 0.34f, 1e-6);
  EXPECT_EQ(clean_whisper_hallucinations(join_segment_texts(stock)), "");
}

}  // namespace
}  // namespace vl::whisper_engine
