#pragma once
// The end-to-end model's per-10 ms speaker activities to speaker turns: a median filter per
// speaker, two-threshold hysteresis, padding, the minimum turn length, merging of short gaps
// within a speaker, ordering by (start, speaker) and clipping to the recording.
#include <cstdint>
#include <vector>

#include "diarization_engine/sortformer/matrix.hpp"
#include "diarization_engine/sortformer/model.hpp"

namespace vl::diarization {

// Each of the first `cols` columns replaced by its running median over `window` rows (centred,
// shortened at the ends; the upper middle value for an even count, a NaN ordered above all
// numbers).
Matrix median_filtered(const Matrix& activity, std::size_t cols, std::uint64_t window);

// `activity` has 8 columns (more are ignored) and one row per 10 ms; `samples` is the recording's
// length at 16 kHz. Never fails; no rows give no turns.
std::vector<SortformerSampleTurn> sortformer_activity_to_turns(const SortformerPostprocessConfig& config,
                                                               const Matrix& activity, std::uint64_t samples);

}  // namespace vl::diarization
