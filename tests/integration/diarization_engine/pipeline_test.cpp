/*
 * Runs the speaker pipeline end to end on generated models and a generated two-speaker recording,
 * then checks the turns it returns. The fixture builds the models and reads the samples afresh for
 * each test; a test creates a pipeline from config() and hands the samples to process(). split()
 * reduces the turns to seconds per speaker and stretch, so the limits compare amounts of speech
 * rather than exact turn borders.
 */
#include <gtest/gtest.h>

#include <map>

#include "diarization_engine/pipeline/speaker_pipeline.hpp"
#include "diarization_fixture.hpp"

namespace vl::diarization {
namespace {

using nlohmann::json;
using L = test::TwoSpeakerLayout;

class SpeakerPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_diarization_models(dir_.path() / "models", json{{"segmentation", json::object()}, {"embedding", json::object()}});
    samples_ = test::read_samples(test::make_two_speaker_recording(dir_.path() / "audio"));
  }
  SpeakerPipelineConfig config(int clusters = -1) const {
    SpeakerPipelineConfig c;
    c.segmentation_model = dir_.path() / "models" / "segmentation" / "model.onnx";
    c.embedding_model = dir_.path() / "models" / "embedding.onnx";
    c.num_clusters = clusters;
    return c;
  }
  // Seconds each speaker talks inside A's and B's stretches.
  static std::pair<std::map<std::uint32_t, double>, std::map<std::uint32_t, double>> split(const std::vector<SpeakerTurn>& turns) {
    std::map<std::uint32_t, double> a, b;
    for (const auto& t : turns) {
      // Clamped at zero for a turn that misses B's stretch. With B at 20 to 35, a turn from 18 to
      // 22 gives 2 s to b and the other 2 s to a.
      const double overlap_b = std::max(0.0, std::min<double>(t.end, L::kBEnd) - std::max<double>(t.start, L::kB));
      // Adding even 0.0 creates the entry, so a speaker with any turn appears in both maps.
      b[t.speaker] += overlap_b;
      a[t.speaker] += (t.end - t.start) - overlap_b;
    }
    return {a, b};
  }

  test::TempDir dir_;
  std::shared_ptr<OnnxRuntime> runtime_ = test::onnx_runtime();
  std::vector<float> samples_;
};

TEST_F(SpeakerPipelineTest, TellsTheTwoSpeakersApartByTheirVoices) {
  auto pipeline = SpeakerPipeline::create(runtime_, config());
  ASSERT_TRUE(pipeline.ok()) << pipeline.error_text();
  auto turns = pipeline->process(samples_);
  ASSERT_TRUE(turns.ok()) << turns.error_text();
  ASSERT_FALSE(turns->empty());
  for (std::size_t i = 1; i < turns->size(); ++i) EXPECT_LE((*turns)[i - 1].start, (*turns)[i].start);
  EXPECT_EQ(turns->front().speaker, 0u) << "numbered by first appearance";
  const auto [a, b] = split(*turns);
  EXPECT_GT(a.at(0), 18.0);
  EXPECT_GT(b.at(1), 12.0);
  EXPECT_LT(a.count(1) ? a.at(1) : 0.0, 1.0);
  EXPECT_LT(b.count(0) ? b.at(0) : 0.0, 1.0);
  // The small allowance covers float rounding when two turn times are subtracted.
  for (const auto& t : *turns) EXPECT_GE(t.end - t.start, 0.3f - 1e-3f);
}

TEST_F(SpeakerPipelineTest, ASpeakerCountOfOneMergesEveryone) {
  auto pipeline = SpeakerPipeline::create(runtime_, config(1));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error_text();
  auto turns = pipeline->process(samples_);
  ASSERT_TRUE(turns.ok()) << turns.error_text();
  ASSERT_FALSE(turns->empty());
  for (const auto& t : *turns) EXPECT_EQ(t.speaker, 0u);
}

TEST_F(SpeakerPipelineTest, MissingModelsAndCancelling) {
  SpeakerPipelineConfig broken = config();
  // The segmentation path stays valid, so only the embedding model can make create() fail.
  broken.embedding_model = dir_.path() / "none.onnx";
  EXPECT_FALSE(SpeakerPipeline::create(runtime_, broken).ok());
  auto pipeline = SpeakerPipeline::create(runtime_, config());
  ASSERT_TRUE(pipeline.ok());
  auto empty = pipeline->process({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto cancelled = pipeline->process(samples_, [] { return true; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error_text(), kPipelineCancelled);
}

}  // namespace
}  // namespace vl::diarization
