/*
 * Checks the helpers for batch audio work: splitting long speech at quiet places, writing the
 * transcripts file and unloading models afterwards. Speech is synthetic at 16 samples per
 * millisecond, so cut positions and times can be worked out by hand, and the range version of the
 * splitter is held to the results of the copying one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "audio/capture/common.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

// Alternating signs at one amplitude make each stretch equally loud, so a test decides where the
// quiet place is. 16 samples last one millisecond: 400000 samples span 25000 ms.
SpeechSegment loud(std::size_t n) {
  SpeechSegment s;
  s.samples.assign(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) s.samples[i] = (i % 2 ? 0.5f : -0.5f);
  s.start_ms = 1000.0;
  s.end_ms = 1000.0 + static_cast<double>(n) / 16.0;
  s.confidence = 0.9f;
  return s;
}

// Pieces must join without gap or overlap in time and add up to the whole sample count. The list
// must not be empty, since front and back are read unchecked.
void expect_cover(const SpeechSegment& whole, const std::vector<SpeechSegment>& pieces) {
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.samples.size();
  EXPECT_EQ(total, whole.samples.size());
  EXPECT_DOUBLE_EQ(pieces.front().start_ms, whole.start_ms);
  EXPECT_DOUBLE_EQ(pieces.back().end_ms, whole.end_ms);
  for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_DOUBLE_EQ(pieces[i].start_ms, pieces[i - 1].end_ms);
}

TEST(FindSilenceSplitPoint, cuts_at_the_quiet_window_else_past_the_least_loud_one) {
  EXPECT_EQ(find_silence_split_point(loud(400000), 400000).size(), 1u);

  auto quiet = loud(500000);
  for (std::size_t i = 379000; i < 381000; ++i) quiet.samples[i] = 0.0f;
  auto pieces = find_silence_split_point(quiet, 400000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_NEAR(static_cast<double>(pieces[0].samples.size()), 380000.0, 200.0);
  expect_cover(quiet, pieces);

  auto noisy = loud(500000);
  pieces = find_silence_split_point(noisy, 400000);
  ASSERT_EQ(pieces.size(), 2u);
  // With equal loudness the earliest window wins, so the cut falls at 352000 + 800 + 16000 =
  // 368800, still under the limit of 400000.
  EXPECT_EQ(pieces[0].samples.size(), 352000u + 800u + 16000u);  // first window is the least loud
  expect_cover(noisy, pieces);
}

TEST(FindSilenceSplitPoint, a_range_is_cut_where_its_copy_is_cut) {
  const std::size_t before = 5000;
  auto speech = loud(900000);
  for (std::size_t i = 379000; i < 381000; ++i) speech.samples[i] = 0.0f;
  // The surrounding 0.25 samples shift the speech by 5000, so offsets taken from the wrong origin
  // would show.
  std::vector<float> audio(before, 0.25f);
  audio.insert(audio.end(), speech.samples.begin(), speech.samples.end());
  audio.resize(audio.size() + 7000, 0.25f);

  const auto copies = find_silence_split_point(speech, 400000);
  const auto ranges = split_range_at_quiet_places(
      audio, SpeechRange{before, speech.samples.size(), speech.start_ms, speech.end_ms, speech.confidence}, 400000);
  // The first cut near 380000 leaves about 520000 samples, still over the limit, so a second cut
  // makes three pieces.
  ASSERT_EQ(copies.size(), 3u);
  ASSERT_EQ(ranges.size(), copies.size());
  std::size_t at = before;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(ranges[i].first, at) << i;
    ASSERT_EQ(ranges[i].count, copies[i].samples.size()) << i;
    EXPECT_TRUE(std::equal(copies[i].samples.begin(), copies[i].samples.end(),
                           audio.begin() + static_cast<std::ptrdiff_t>(ranges[i].first)))
        << i;
    EXPECT_DOUBLE_EQ(ranges[i].start_ms, copies[i].start_ms) << i;
    EXPECT_DOUBLE_EQ(ranges[i].end_ms, copies[i].end_ms) << i;
    at += ranges[i].count;
  }
}

TEST(WriteTranscriptsFile, writes_sorted_keys_with_nulls_for_missing_times) {
  test::TempDir dir;
  ASSERT_TRUE(write_transcripts_file(dir.path(), {}).ok());
  database::TranscriptSegment s;
  s.id = "a";
  s.text = "hello";
  s.timestamp = "00:01";
  s.audio_start_time = 1.5;
  // JSON has no infinity, so a non-finite time must come out as null.
  s.audio_end_time = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(write_transcripts_file(dir.path(), {s}).ok());
  std::ifstream in(dir / "transcripts.json");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["total_segments"], 1);
  EXPECT_EQ(j["version"], "1.0");
  EXPECT_TRUE(j["segments"][0]["duration"].is_null());
  EXPECT_TRUE(j["segments"][0]["audio_end_time"].is_null());
  EXPECT_EQ(j["segments"][0]["sequence_id"], 0);
  EXPECT_TRUE(j["last_updated"].get<std::string>().ends_with("+00:00"));
  // Checked on the raw text, because parsing would lose the key order and the indentation.
  EXPECT_EQ(text.rfind("{\n  \"last_updated\"", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".transcripts.json.tmp"));
}

TEST(UnloadModelAfterBatch, leaves_models_loaded_during_a_recording) {
  int whisper = 0, parakeet = 0;
  bool recording = true;
  const BatchModels models({[&] { return recording; }, [&] { ++whisper; }, [&] { ++parakeet; }});
  models.unload_model_after_batch(false);
  EXPECT_EQ(whisper, 0);
  recording = false;
  // The flag picks the model: false unloads whisper, true parakeet. Final counts of one also show
  // that the call made during the recording unloaded neither.
  models.unload_model_after_batch(false);
  models.unload_model_after_batch(true);
  EXPECT_EQ(whisper, 1);
  EXPECT_EQ(parakeet, 1);
}

}  // namespace
}  // namespace vl::audio
