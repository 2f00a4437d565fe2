/*
 * Drives the diarization engine through its life with generated models: nothing loaded, a load, a
 * run, a swap, an unload and a load that fails. A plain run uses the model held in the engine,
 * while a run with options names its model and leaves the held one as it was. Models must be
 * installed into the fixture's folder before a load asks for them. The last test checks the rules
 * for threads, clusters and short speakers on plain values, with no engine.
 */
#include <gtest/gtest.h>

#include "diarization_engine/engine/diarization_engine.hpp"
#include "installed_models.hpp"

namespace vl::diarization {
namespace {

using test::kPipelineId;
using test::kSortformerId;

class DiarizationEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = DiarizationModelManager::create(dir_.path() / "diarization");
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    engine_ = std::make_shared<DiarizationEngine>(*manager, test::onnx_runtime());
  }
  // Called by the tests that need models, after SetUp has already created the manager on the same
  // folder, so the engine has to notice files that appear later.
  void install(bool sortformer, bool pipeline) { test::GeneratedModels::install(dir_.path() / "diarization", sortformer, pipeline); }
  std::vector<float> speech() {
    // The recording is needed only until its samples are in memory, so its folder lives no longer
    // than this call.
    test::TempDir audio;
    return test::read_samples(test::make_two_speaker_recording(audio.path()));
  }

  // Declared before the engine, so that the folder outlives it.
  test::TempDir dir_;
  std::shared_ptr<DiarizationEngine> engine_;
};

// Empty input succeeds before any model is looked at, even with an unknown id; only real samples
// bring out the missing model. A catalogue id without files and an id outside the catalogue give
// different errors, and the capital N shows that ids are matched by case.
TEST_F(DiarizationEngineTest, NothingLoaded) {
  EXPECT_EQ(engine_->current_model_id(), std::nullopt);
  auto none = engine_->diarize({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto unknown = engine_->diarize_with_options("no-such-model", {}, 2u, std::nullopt);
  ASSERT_TRUE(unknown.ok()) << "no samples: nothing is looked at";
  auto refused = engine_->diarize({0.0f, 0.1f});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), kNoModelLoaded);
  auto missing = engine_->load_model(kSortformerId);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(), "Diarization model 'nemotron-3-diarization' is not available (status: Missing)");
  auto outside = engine_->load_model("Nemotron-3-diarization");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error_text(), "Diarization model 'Nemotron-3-diarization' not in catalog");
}

TEST_F(DiarizationEngineTest, LoadsRunsSwapsAndUnloadsBothKinds) {
  install(true, true);
  ASSERT_TRUE(engine_->load_model(kSortformerId).ok());
  EXPECT_EQ(engine_->current_model_id(), kSortformerId);
  ASSERT_TRUE(engine_->load_model(kSortformerId).ok()) << "already loaded";
  const auto samples = speech();
  auto turns = engine_->diarize(samples);
  ASSERT_TRUE(turns.ok()) << turns.error_text();
  ASSERT_FALSE(turns->empty());
  EXPECT_EQ(turns->front().speaker, 0u);
  EXPECT_LT(turns->front().start, 1.0f);
  bool has_b = false;
  // Speaker B talks from 12.5 s to 32.5 s, so the limits leave half a second of slack on each
  // side.
  for (const auto& t : *turns) has_b = has_b || (t.speaker == 1 && t.start > 12.0f && t.end < 33.0f);
  EXPECT_TRUE(has_b);

  // Options on the end-to-end model change nothing.
  auto with_options = engine_->diarize_with_options(kSortformerId, samples, 3u, 0.5f);
  ASSERT_TRUE(with_options.ok()) << with_options.error_text();
  EXPECT_EQ(*with_options, *turns);

  // A pipeline run with options leaves the loaded model alone.
  auto piped = engine_->diarize_with_options(kPipelineId, samples, 2u, std::nullopt);
  ASSERT_TRUE(piped.ok()) << piped.error_text();
  EXPECT_FALSE(piped->empty());
  EXPECT_EQ(engine_->current_model_id(), kSortformerId);

  ASSERT_TRUE(engine_->load_model(kPipelineId).ok());
  EXPECT_EQ(engine_->current_model_id(), kPipelineId);
  auto pipeline_turns = engine_->diarize(samples);
  ASSERT_TRUE(pipeline_turns.ok()) << pipeline_turns.error_text();
  // Only the set of speaker numbers is compared, since the pipeline need not cut its turns where
  // the other model does.
  std::set<std::uint32_t> speakers;
  for (const auto& t : *pipeline_turns) speakers.insert(t.speaker);
  EXPECT_EQ(speakers, (std::set<std::uint32_t>{0, 1}));

  engine_->unload_model();
  EXPECT_EQ(engine_->current_model_id(), std::nullopt);
  EXPECT_EQ(engine_->diarize(samples).error_text(), kNoModelLoaded);
}

// A swap that fails must not cost the user the working model: the id stays and the model still
// runs, here on one second of silence.
TEST_F(DiarizationEngineTest, AFailedLoadKeepsTheLoadedModel) {
  install(true, false);
  ASSERT_TRUE(engine_->load_model(kSortformerId).ok());
  auto failed = engine_->load_model(kPipelineId);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "Diarization model 'pyannote-3.0+campplus-en-voxceleb' is not available (status: Missing)");
  EXPECT_EQ(engine_->current_model_id(), kSortformerId);
  auto still = engine_->diarize(std::vector<float>(16000, 0.0f));
  EXPECT_TRUE(still.ok()) << still.error_text();
}

// The expected thread counts fit the argument less two, held between 2 and 8: 6 gives 4, 10 gives
// 8 and 64 stays at 8. A missing cluster count becomes -1, and a given one is held between 1 and
// 99, so 0 gives 1 and 150 gives 99. In the last short speaker case, speaker 5 has 3 s and 1 s, 4
// s in total, and is kept.
TEST(DiarizationEngineRules, ThreadsClusterCountsAndShortSpeakers) {
  EXPECT_EQ(diarization_thread_count(0u), 2);
  EXPECT_EQ(diarization_thread_count(4u), 2);
  EXPECT_EQ(diarization_thread_count(6u), 4);
  EXPECT_EQ(diarization_thread_count(10u), 8);
  EXPECT_EQ(diarization_thread_count(64u), 8);
  EXPECT_EQ(pipeline_cluster_count(std::nullopt), -1);
  EXPECT_EQ(pipeline_cluster_count(0u), 1);
  EXPECT_EQ(pipeline_cluster_count(7u), 7);
  EXPECT_EQ(pipeline_cluster_count(150u), 99);

  using T = std::vector<SpeakerTurn>;
  // One speaker: unchanged whatever the total.
  EXPECT_EQ(apply_short_speaker_rule(T{{0.0f, 1.0f, 4}}), (T{{0.0f, 1.0f, 4}}));
  // Speakers 0 and 3 with 2.9 s and 40 s: speaker 3 alone, renumbered 0.
  EXPECT_EQ(apply_short_speaker_rule(T{{0.0f, 2.9f, 0}, {3.0f, 43.0f, 3}}), (T{{3.0f, 43.0f, 0}}));
  // Everybody short: unchanged.
  EXPECT_EQ(apply_short_speaker_rule(T{{0.0f, 2.0f, 5}, {2.0f, 4.0f, 2}}), (T{{0.0f, 2.0f, 5}, {2.0f, 4.0f, 2}}));
  // Numbered by first appearance: 5 -> 0, 2 -> 1.
  EXPECT_EQ(apply_short_speaker_rule(T{{0.0f, 3.0f, 5}, {3.0f, 7.0f, 2}, {7.0f, 8.0f, 5}}),
            (T{{0.0f, 3.0f, 0}, {3.0f, 7.0f, 1}, {7.0f, 8.0f, 0}}));
}

}  // namespace
}  // namespace vl::diarization
