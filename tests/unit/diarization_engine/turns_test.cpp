/*
 * Feeds synthetic activity matrices, one row per 160 samples and one column per speaker, through
 * the conversion to speaker turns and compares exact sample positions. The expected edges come
 * from row number times 160, then padding and clipping to the recording length given as the last
 * argument. The closing test compares the median filter, which runs ahead of the thresholds, with
 * a plain sort of each window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "diarization_engine/sortformer/turns.hpp"

namespace vl::diarization {
namespace {

using Turn = SortformerSampleTurn;

// `rows` rows of 0.1 in every column, with `value` in column `speaker` for rows [from, to).
Matrix activity(std::size_t rows, std::initializer_list<std::tuple<std::size_t, std::size_t, std::size_t, float>> blocks) {
  // The background of 0.1 is below both thresholds, so only the blocks can make turns. Blocks are
  // applied in order, and a later one overwrites an earlier one where they overlap.
  Matrix m(rows, 8, 0.1f);
  for (const auto& [speaker, from, to, value] : blocks)
    for (std::size_t r = from; r < to; ++r) m.at(r, speaker) = value;
  return m;
}

const SortformerPostprocessConfig kDefaults;

TEST(SortformerTurns, NoRowsNoTurns) { EXPECT_TRUE(sortformer_activity_to_turns(kDefaults, Matrix(0, 8), 0).empty()); }

TEST(SortformerTurns, AStepStaysWhereItIs) {
  // Row 100 gives 100 * 160 = 16000, and the exclusive end row 250 gives 40000. The median filter
  // does not shift the edges of a long block.
  const auto turns = sortformer_activity_to_turns(kDefaults, activity(400, {{2, 100, 250, 0.9f}}), 64000);
  EXPECT_EQ(turns, (std::vector<Turn>{{16000, 40000, 2}}));
}

TEST(SortformerTurns, ThresholdsAreStrict) {
  // Exactly the onset value starts nothing; exactly the offset value ends nothing.
  EXPECT_TRUE(sortformer_activity_to_turns(kDefaults, activity(400, {{0, 100, 250, 0.3f}}), 64000).empty());
  // The 0.2 stretch keeps the turn open until row 300, where the activity drops to 0.1: 300 * 160
  // = 48000.
  const auto held = sortformer_activity_to_turns(kDefaults, activity(600, {{0, 100, 200, 0.9f}, {0, 200, 300, 0.2f}}), 96000);
  EXPECT_EQ(held, (std::vector<Turn>{{16000, 48000, 0}}));
}

TEST(SortformerTurns, ATurnToTheLastRowEndsAtTheRecording) {
  // 300 rows span 48000 samples, more than the 47000 of the recording, so the end is cut to 47000.
  const auto turns = sortformer_activity_to_turns(kDefaults, activity(300, {{1, 100, 300, 0.9f}}), 47000);
  EXPECT_EQ(turns, (std::vector<Turn>{{16000, 47000, 1}}));
}

TEST(SortformerTurns, MinimumLengthAndMedianFilter) {
  SortformerPostprocessConfig raw = kDefaults;
  // With a window of 1 each value is its own median, so this isolates the minimum length.
  raw.median_window = 1;
  // 9 rows (1440 samples) are too short, 10 rows (1600) are kept (without the filter).
  EXPECT_TRUE(sortformer_activity_to_turns(raw, activity(100, {{0, 10, 19, 0.9f}}), 16000).empty());
  EXPECT_EQ(sortformer_activity_to_turns(raw, activity(100, {{0, 10, 20, 0.9f}}), 16000), (std::vector<Turn>{{1600, 3200, 0}}));
  // With the filter a lone row vanishes, and so does a block of five.
  EXPECT_TRUE(sortformer_activity_to_turns(kDefaults, activity(100, {{0, 40, 41, 0.9f}}), 16000).empty());
  EXPECT_TRUE(sortformer_activity_to_turns(kDefaults, activity(100, {{0, 40, 45, 0.9f}}), 16000).empty());
}

TEST(SortformerTurns, ShortGapsOfOneSpeakerMerge) {
  // 0.99 s apart: one turn; 1.00 s apart: two.
  EXPECT_EQ(sortformer_activity_to_turns(kDefaults, activity(500, {{0, 0, 100, 0.9f}, {0, 199, 300, 0.9f}}), 80000),
            (std::vector<Turn>{{0, 48000, 0}}));
  EXPECT_EQ(sortformer_activity_to_turns(kDefaults, activity(500, {{0, 0, 100, 0.9f}, {0, 200, 300, 0.9f}}), 80000),
            (std::vector<Turn>{{0, 16000, 0}, {32000, 48000, 0}}));
}

TEST(SortformerTurns, OrderedByStartThenSpeakerAndClipped) {
  // The blocks are listed out of order on purpose: speakers 1 and 3 share a start and must come
  // out by speaker number, after the earlier turn of speaker 0.
  const auto turns = sortformer_activity_to_turns(
      kDefaults, activity(1000, {{3, 100, 200, 0.9f}, {1, 100, 150, 0.9f}, {0, 20, 60, 0.9f}, {5, 900, 1000, 0.9f}}), 150000);
  // Speaker 5's turn starts at sample 144000 and is cut at the end of the recording.
  EXPECT_EQ(turns, (std::vector<Turn>{{3200, 9600, 0}, {16000, 24000, 1}, {16000, 32000, 3}, {144000, 150000, 5}}));
  // A turn that starts at or after the end is dropped.
  EXPECT_TRUE(sortformer_activity_to_turns(kDefaults, activity(1000, {{5, 900, 1000, 0.9f}}), 144000).empty());
}

TEST(SortformerTurns, PaddingMovesTheEdges) {
  SortformerPostprocessConfig padded = kDefaults;
  padded.pad_onset = 0.5f;
  padded.pad_offset = 0.25f;
  // The start 3200 - 8000 would be negative and is held at 0; the end is 16000 + 4000 = 20000.
  EXPECT_EQ(sortformer_activity_to_turns(padded, activity(400, {{0, 20, 100, 0.9f}}), 64000), (std::vector<Turn>{{0, 20000, 0}}));
}

TEST(SortformerTurns, NanActivitiesDoNotBreakTheFilter) {
  Matrix m = activity(200, {{0, 50, 150, 0.9f}});
  // One NaN falls inside the active block and must not split it; the other falls in a silent
  // column and must not start a turn.
  m.at(60, 0) = std::numeric_limits<float>::quiet_NaN();
  m.at(10, 4) = std::numeric_limits<float>::quiet_NaN();
  const auto turns = sortformer_activity_to_turns(kDefaults, m, 32000);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].speaker, 0u);
}

}  // namespace
}  // namespace vl::diarization

namespace vl::diarization {
namespace {

TEST(SortformerTurns, MedianFilterIsTheMiddleOfEachSortedWindow) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 9);
  // Half the window, rounded down, is taken on each side, so 2 behaves like 3 and 12 like 13. The
  // last two cases have fewer rows than the window.
  for (const auto& [rows, window] : std::vector<std::pair<std::size_t, std::uint64_t>>{{40, 2}, {40, 3}, {40, 11}, {40, 12}, {5, 11}, {1, 11}}) {
    Matrix m(rows, 8);
    for (float& v : m.data) {
      const int p = pick(rng);
      v = p == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(p % 4) / 4.0f;  // repeats and NaNs
    }
    const Matrix got = median_filtered(m, 8, window);
    const std::size_t h = static_cast<std::size_t>(window / 2);
    for (std::size_t k = 0; k < 8; ++k) {
      for (std::size_t i = 0; i < rows; ++i) {
        std::vector<float> values;
        // The window is cut at the matrix edges. Testing i > h first keeps the unsigned
        // subtraction from wrapping.
        for (std::size_t r = i > h ? i - h : 0; r <= std::min(rows - 1, i + h); ++r) values.push_back(m.at(r, k));
        // NaNs sort after all numbers and count as equal to each other, which gives std::sort the
        // consistent order it needs.
        std::sort(values.begin(), values.end(), [](float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
        // A cut window can hold an even number of values; this index then picks the upper of the
        // two middle ones.
        const float want = values[values.size() / 2], have = got.at(i, k);
        // NaN never equals NaN, so that case is compared by kind.
        EXPECT_TRUE(std::isnan(want) ? std::isnan(have) : have == want) << rows << " rows, window " << window << ", row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vl::diarization
