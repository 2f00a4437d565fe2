/*
 * Turns per-row speaker probabilities into start and end sample positions. Each speaker's column
 * is smoothed, cut into row ranges by two thresholds, padded and filtered by length, and close
 * neighbours are then joined. The speakers' lists are sorted together and cut at the recording's
 * end only after that, so the length and gap rules work on unclipped turns.
 */
#include "diarization_engine/sortformer/turns.hpp"

#include <algorithm>
#include <cmath>

#include "diarization_engine/sortformer/cache_compression.hpp"

namespace vl::diarization {
namespace {

constexpr float kRowSeconds = 0.01f;
constexpr float kRate = 16000.0f;

// Rounded half away from zero in 32-bit arithmetic, negatives as 0.
std::uint64_t row_to_sample(std::size_t row) {
  const float value = std::round(static_cast<float>(row) * kRowSeconds * kRate);
  // Converting a negative float to an unsigned type is undefined, so such values, and NaN, become
  // 0 first.
  return value > 0.0f ? static_cast<std::uint64_t>(value) : 0;
}

// Used for padding, while the minimum durations are rounded: 0.0001 s is 1.6 samples, giving 1
// here and 2 there.
std::uint64_t seconds_to_samples_truncated(float seconds) {
  const float value = seconds * kRate;
  return value > 0.0f ? static_cast<std::uint64_t>(value) : 0;
}

std::uint64_t seconds_to_samples_rounded(float seconds) {
  const float value = std::round(seconds * kRate);
  return value > 0.0f ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

// The window's values are kept sorted as it slides: one value leaves and one comes in per row.
Matrix median_filtered(const Matrix& activity, std::size_t cols, std::uint64_t window) {
  Matrix out = activity;
  const std::size_t rows = activity.rows;
  const std::size_t h = static_cast<std::size_t>(window / 2);
  std::vector<float> sorted;
  // Plain < on NaN would break the ordering that the binary searches need.
  auto less = [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  };
  for (std::size_t k = 0; k < cols; ++k) {
    sorted.clear();
    std::size_t lo = 0, hi = 0;  // the rows [lo, hi) in `sorted`
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t want_lo = i > h ? i - h : 0;
      const std::size_t want_hi = std::min(rows - 1, i + h) + 1;
      // Rows are added before old ones are removed, so `sorted` is never empty at the median. With
      // a window of 11, row 0 sees rows 0 to 5 and takes index 3 of 6.
      for (; hi < want_hi; ++hi) {
        const float v = activity.at(hi, k);
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v, less), v);
      }
      for (; lo < want_lo; ++lo) sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), activity.at(lo, k), less));
      out.at(i, k) = sorted[sorted.size() / 2];
    }
  }
  return out;
}

std::vector<SortformerSampleTurn> sortformer_activity_to_turns(const SortformerPostprocessConfig& config,
                                                               const Matrix& activity, std::uint64_t samples) {
  std::vector<SortformerSampleTurn> turns;
  const std::size_t rows = activity.rows;
  if (rows == 0 || activity.cols < kSortformerSpeakers) return turns;
  const Matrix filtered = config.median_window >= 2 ? median_filtered(activity, kSortformerSpeakers, config.median_window) : Matrix();
  const Matrix& a = config.median_window >= 2 ? filtered : activity;

  const std::uint64_t pad_on = seconds_to_samples_truncated(config.pad_onset);
  const std::uint64_t pad_off = seconds_to_samples_truncated(config.pad_offset);
  const std::uint64_t min_on = seconds_to_samples_rounded(config.min_duration_on);
  std::uint64_t gap = seconds_to_samples_rounded(config.min_duration_off);
  // Padding can make a speaker's turns touch or overlap; a gap of at least 1 ensures that those
  // are merged.
  if ((pad_on != 0 || pad_off != 0) && gap < 1) gap = 1;

  for (std::size_t k = 0; k < kSortformerSpeakers; ++k) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    bool in_turn = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      // Values between the thresholds keep the current state. With 0.3 and 0.2, the rows 0.1,
      // 0.35, 0.25, 0.15 give the range [1, 3).
      const float v = a.at(i, k);
      if (!in_turn && v > config.onset_threshold) {
        start = i;
        in_turn = true;
      } else if (in_turn && v < config.offset_threshold) {
        pairs.emplace_back(start, i);
        in_turn = false;
      }
    }
    if (in_turn) pairs.emplace_back(start, rows);

    std::vector<SortformerSampleTurn> kept;
    for (const auto& [ra, rb] : pairs) {
      const std::uint64_t s0 = row_to_sample(ra);
      const std::uint64_t s = s0 > pad_on ? s0 - pad_on : 0;
      const std::uint64_t e = row_to_sample(rb) + pad_off;
      // Length is tested before merging, so two short bursts close together are both dropped, not
      // joined. At 0.1 s a turn needs 1600 samples, padding included.
      if (e > s && e - s >= min_on) kept.push_back({s, e, k});
    }
    if (gap == 0 || kept.size() < 2) {
      turns.insert(turns.end(), kept.begin(), kept.end());
      continue;
    }
    std::vector<SortformerSampleTurn> merged{kept.front()};
    for (std::size_t i = 1; i < kept.size(); ++i) {
      SortformerSampleTurn& last = merged.back();
      const std::uint64_t space = kept[i].start > last.end ? kept[i].start - last.end : 0;
      // With the default of 1 s, a space of 15999 samples is bridged and one of 16000 is not.
      if (space < gap) {
        last.end = std::max(last.end, kept[i].end);
      } else {
        merged.push_back(kept[i]);
      }
    }
    turns.insert(turns.end(), merged.begin(), merged.end());
  }
  if (turns.size() >= 2) {
    std::stable_sort(turns.begin(), turns.end(), [](const SortformerSampleTurn& x, const SortformerSampleTurn& y) {
      return x.start != y.start ? x.start < y.start : x.speaker < y.speaker;
    });
  }
  // The last row can reach past the recording: 16000 samples have 101 rows, ending at 16160. A
  // turn over rows 91 to 100 is thus cut from 1600 to 1440 samples and still stays.
  for (auto& t : turns) t.end = std::min(t.end, samples);
  std::erase_if(turns, [](const SortformerSampleTurn& t) { return t.end <= t.start; });
  return turns;
}

}  // namespace vl::diarization
