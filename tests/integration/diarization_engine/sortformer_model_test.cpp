/*
 * Drives the streaming Sortformer model with generated ONNX files whose faults and metadata each
 * test chooses, and checks refusals, shape errors, chunk bookkeeping and speaker identity. open()
 * writes a model from a JSON spec and loads it; speaker_activity() then streams samples to
 * per-frame probabilities, while diarize() goes on to speaker turns. A trace callback reports the
 * cache and FIFO sizes around each chunk, which lets the tests follow state carried from one chunk
 * to the next.
 */
#include <gtest/gtest.h>

#include <map>

#include "diarization_engine/sortformer/model.hpp"
#include "diarization_fixture.hpp"

namespace vl::diarization {
namespace {

using nlohmann::json;

class SortformerModelTest : public ::testing::Test {
 protected:
  std::filesystem::path model(const json& sortformer) {
    // The counter gives each model its own folder, so a test can open several without overwriting
    // a file that an earlier model was loaded from.
    const auto folder = dir_ / ("m" + std::to_string(count_++));
    test::make_diarization_models(folder, json{{"sortformer", sortformer}});
    return folder / "model.onnx";
  }
  Result<SortformerModel> open(const json& sortformer) {
    return SortformerModel::create(runtime_, model(sortformer), 2, SortformerPostprocessConfig{});
  }

  test::TempDir dir_;
  std::shared_ptr<OnnxRuntime> runtime_ = test::onnx_runtime();
  int count_ = 0;
};

TEST_F(SortformerModelTest, RefusesModelsItCannotStream) {
  struct Case {
    json spec;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{"fault", "no_hires"}}, "this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2 export"},
      {{{"fault", "no_embs"}}, "has no chunk_pre_encode_embs output"},
      {{{"metadata", {{"chunk_len", "0"}}}}, "declares a chunk_len of 0"},
  };
  for (const auto& c : cases) {
    auto created = open(c.spec);
    ASSERT_FALSE(created.ok()) << c.spec.dump();
    // The expected text is only a part of the message, so wording around it may change without
    // failing the test.
    EXPECT_NE(created.error_text().find(c.message), std::string::npos) << created.error_text();
  }
  auto missing = SortformerModel::create(runtime_, dir_ / "none.onnx", 2, {});
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix; what follows the colon is left unchecked.
  EXPECT_EQ(missing.error_text().rfind("Failed to load Sortformer model " + (dir_ / "none.onnx").string() + ": ", 0), 0u)
      << missing.error_text();
}

TEST_F(SortformerModelTest, OutputsShorterOrNarrowerThanAChunkNeedsEndTheRunWithTheirName) {
  // The cache and FIFO are empty for the first chunk, so a short preds_diar shows in the second
  // (10 frames and 2 of right context: 12 rows, where 8 of FIFO, 2 of cache and 10 are needed).
  const json small{{"chunk_len", "10"}, {"fifo_len", "4"}, {"spkcache_len", "16"}, {"right_context", "2"},
                   {"spkcache_update_period", "8"}};
  auto short_model = open({{"fault", "short"}, {"metadata", small}});
  ASSERT_TRUE(short_model.ok()) << short_model.error_text();
  // 48000 samples make 48000 / 160 + 1 = 301 feature frames. A chunk advances by 10 * 8 = 80 of
  // them, so the run does reach the second chunk, where the missing rows matter.
  auto ran = short_model->speaker_activity(std::vector<float>(48000, 0.0f), 16000, 1);
  ASSERT_FALSE(ran.ok());
  EXPECT_NE(ran.error_text().find("Sortformer output preds_diar has shape [1, 12, 8], but this chunk needs at least [1, 20, 8]"),
            std::string::npos)
      << ran.error_text();
  // The next run starts afresh.
  auto again = short_model->speaker_activity(std::vector<float>(8000, 0.0f), 16000, 1);
  EXPECT_TRUE(again.ok()) << again.error_text();

  auto narrow = open({{"fault", "narrow"}});
  ASSERT_TRUE(narrow.ok());
  // 1600 samples make 11 feature frames, padded to 16, which gives the 2 rows in the message. The
  // row count is right, so only the 4 columns in place of 8 cause the error.
  auto narrow_run = narrow->speaker_activity(std::vector<float>(1600, 0.0f), 16000, 1);
  ASSERT_FALSE(narrow_run.ok());
  EXPECT_NE(narrow_run.error_text().find("preds_diar has shape [1, 2, 4], but this chunk needs at least [1, 2, 8]"), std::string::npos) << narrow_run.error_text();
}

TEST_F(SortformerModelTest, SixtySecondsStreamInThreeChunksWithTheDefaultParameters) {
  auto m = open(json::object());
  ASSERT_TRUE(m.ok()) << m.error_text();
  EXPECT_EQ(m->streaming().chunk_len, 340u);
  std::vector<SortformerChunkTrace> traces;
  auto run = m->speaker_activity(std::vector<float>(960000, 0.0f), 16000, 1,
                                 {{}, [&](const SortformerChunkTrace& t) { traces.push_back(t); }});
  ASSERT_TRUE(run.ok()) << run.error_text();
  EXPECT_EQ(run->samples, 960000u);
  // One row for each feature frame: 960000 / 160 + 1 = 6001.
  EXPECT_EQ(run->probabilities.rows, 6001u);
  EXPECT_EQ(run->probabilities.cols, 8u);
  ASSERT_EQ(traces.size(), 3u);
  struct Want {
    std::size_t start, end, padded, valid, cache_in, fifo_in, moved, cache_out, fifo_out;
  };
  // Starts advance by 340 * 8 = 2720 frames, and a full window reads 320 more as right context.
  // The last window has 6001 - 5440 = 561 frames, padded to 568 and so 71 valid rows. What enters
  // the FIFO equals what moves on plus what stays: 340 = 300 + 40, then 40 + 340 = 340 + 40, then
  // 40 + 71 = 111 + 0.
  const Want want[] = {{0, 3040, 3040, 340, 0, 0, 300, 264, 40},
                       {2720, 5760, 3040, 340, 264, 40, 340, 264, 40},
                       {5440, 6001, 568, 71, 264, 40, 111, 264, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& t = traces[i];
    EXPECT_EQ(t.start, want[i].start) << i;
    EXPECT_EQ(t.end, want[i].end) << i;
    EXPECT_EQ(t.padded, want[i].padded) << i;
    EXPECT_EQ(t.valid, want[i].valid) << i;
    EXPECT_EQ(t.cache_in, want[i].cache_in) << i;
    EXPECT_EQ(t.fifo_in, want[i].fifo_in) << i;
    EXPECT_EQ(t.moved, want[i].moved) << i;
    // The cache overflows its 264 rows in each chunk: 0 + 300, 264 + 340 and 264 + 111 rows come
    // together before compression.
    EXPECT_TRUE(t.compressed) << i;
    EXPECT_EQ(t.cache_out, want[i].cache_out) << i;
    EXPECT_EQ(t.fifo_out, want[i].fifo_out) << i;
  }
  EXPECT_TRUE(m->has_cache_predictions());
}

TEST_F(SortformerModelTest, InputEdgeCases) {
  auto m = open(json::object());
  ASSERT_TRUE(m.ok()) << m.error_text();
  auto wrong_rate = m->speaker_activity({0.0f}, 44100, 1);
  ASSERT_FALSE(wrong_rate.ok());
  EXPECT_EQ(wrong_rate.error_text(), "Expected 16000 Hz, got 44100 Hz");

  std::vector<SortformerChunkTrace> traces;
  // No samples still make 0 / 160 + 1 = 1 feature frame, so one chunk runs, padded to the 8 frames
  // behind a single row.
  auto empty = m->speaker_activity({}, 16000, 1, {{}, [&](const SortformerChunkTrace& t) { traces.push_back(t); }});
  ASSERT_TRUE(empty.ok()) << empty.error_text();
  EXPECT_EQ(empty->samples, 0u);
  EXPECT_EQ(empty->probabilities.rows, 1u);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].end - traces[0].start, 1u);
  EXPECT_EQ(traces[0].padded, 8u);
  EXPECT_EQ(traces[0].valid, 1u);
  EXPECT_EQ(traces[0].cache_in + traces[0].fifo_in, 0u);
  EXPECT_EQ(traces[0].moved, 0u) << "one frame fits in the FIFO";

  auto stereo = m->speaker_activity({0.1f, 0.3f, 0.5f, 0.7f, 0.9f}, 16000, 2);
  ASSERT_TRUE(stereo.ok());
  // Five values in two channels are two full pairs and a lone 0.9, which counts as a third sample.
  EXPECT_EQ(stereo->samples, 3u);

  bool asked = false;
  // The assignment yields true, so the callback both records that it was asked and requests the
  // stop.
  auto cancelled = m->speaker_activity(std::vector<float>(16000, 0.0f), 16000, 1, {[&] { return asked = true; }, {}});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(asked);
  EXPECT_EQ(cancelled.error_text(), kSortformerCancelled);
}

TEST_F(SortformerModelTest, TwoSpeakersKeepTheirIdentitiesAcrossChunksAndCacheCompressions) {
  // 4 s chunks with a small FIFO and cache, so that a 45 s recording compresses the cache often.
  auto m = open({{"metadata",
                  {{"chunk_len", "50"}, {"fifo_len", "10"}, {"spkcache_len", "24"}, {"right_context", "5"},
                   {"spkcache_update_period", "20"}, {"learnable_sil_emb", std::string(511 * 2, ' ')}}}});
  ASSERT_TRUE(m.ok()) << m.error_text();
  test::TempDir audio;
  const auto samples = test::read_samples(test::make_two_speaker_recording(audio.path()));
  std::size_t compressions = 0;
  std::size_t chunks = 0;
  auto turns = m->diarize(samples, 16000, 1, {{}, [&](const SortformerChunkTrace& t) {
                                               ++chunks;
                                               compressions += t.compressed ? 1 : 0;
                                               // These limits are the spkcache_len and fifo_len set
                                               // in the metadata above; they must hold after every
                                               // chunk, not only at the end.
                                               EXPECT_LE(t.cache_out, 24u);
                                               EXPECT_LE(t.fifo_out, 10u);
                                             }});
  ASSERT_TRUE(turns.ok()) << turns.error_text();
  // A chunk covers 50 * 8 * 160 = 64000 samples, or 4 s, so 45 s need 11.25 chunks, rounded up to
  // 12.
  EXPECT_EQ(chunks, 12u);
  EXPECT_GE(compressions, 5u);
  ASSERT_FALSE(turns->empty());
  // Every turn lies inside one speaker's stretch, and each stretch is covered by its speaker.
  using L = test::TwoSpeakerLayout;
  std::map<std::uint64_t, double> seconds_a, seconds_b;
  for (const auto& t : *turns) {
    // These turns count in samples, so they are divided by the rate before being compared with the
    // layout's seconds.
    const double s = t.start / 16000.0, e = t.end / 16000.0;
    const bool in_a = (s >= L::kFirstA - 0.1 && e <= L::kFirstAEnd + 0.3) || (s >= L::kSecondA - 0.1 && e <= L::kSecondAEnd + 0.1);
    const bool in_b = s >= L::kB - 0.3 && e <= L::kBEnd + 0.3;
    // A turn that runs across a change of speaker fits neither stretch and fails here, apart from
    // the small tolerance at the borders.
    EXPECT_TRUE(in_a || in_b) << t.speaker << " " << s << "-" << e;
    (in_a ? seconds_a : seconds_b)[t.speaker] += e - s;
  }
  // Both of A's stretches add to the same map, so a single key means that A gets the same number
  // back after B has spoken, in spite of the compressions in between.
  ASSERT_EQ(seconds_a.size(), 1u);
  ASSERT_EQ(seconds_b.size(), 1u);
  EXPECT_EQ(seconds_a.begin()->first, 0u);
  EXPECT_EQ(seconds_b.begin()->first, 1u);
  EXPECT_GT(seconds_a.begin()->second, 15.0);
  EXPECT_GT(seconds_b.begin()->second, 15.0);
}

}  // namespace
}  // namespace vl::diarization
