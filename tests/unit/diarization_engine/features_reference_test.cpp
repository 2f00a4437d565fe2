/*
 * Compares the two feature extractors of the diarization with stored reference values, and the
 * piecewise log-mel computation with the one done in a single pass. Both tests use the same
 * generated signal, so no audio file is needed. Any change to that signal makes the stored values
 * invalid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <nlohmann/json.hpp>

#include "diarization_engine/pipeline/fbank.hpp"
#include "diarization_engine/sortformer/features.hpp"
#include "support/test_env.hpp"

namespace vl::diarization {
namespace {

// Two tones and a little noise, 1 s and a bit; the reference values were computed from it with
// a double-precision transform.
std::vector<float> fixed_signal() {
  // At 16000 samples a second this is about 1.008 s, deliberately not a round number of samples.
  std::vector<float> x(16123);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform, which
    // a library random generator with its distributions would not promise.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 lie in [0, 1), which is then stretched to [-1, 1).
    const double noise = static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0;
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 1234.5 * t + 0.5) + 0.05 * noise);
  }
  return x;
}

TEST(FeatureReference, both_feature_kinds_match_the_double_precision_values_of_a_fixed_signal) {
  std::ifstream in(test::source_dir() / "tests/fixtures/diarization/features_reference.json");
  ASSERT_TRUE(in) << "fixture missing";
  const auto reference = nlohmann::json::parse(in);
  const std::vector<float> x = fixed_signal();
  Matrix bank = slaney_mel_filterbank(kSortformerFftSize, kSortformerMelBands, 16000.0);
  // The filter weights are rounded to bf16 before use; unrounded weights would give slightly
  // different features.
  for (float& w : bank.data) w = round_to_bf16(w);
  auto fbank = compute_fbank(x);
  auto log_mel = compute_log_mel(x, bank);
  ASSERT_TRUE(fbank.ok() && log_mel.ok());
  for (const auto& [name, got] : {std::pair<const char*, const Matrix*>{"fbank", &*fbank}, {"log_mel", &*log_mel}}) {
    const auto& want = reference.at(name);
    ASSERT_EQ(got->rows, want.at("rows").get<std::size_t>()) << name;
    const auto every = want.at("every").get<std::size_t>();
    double worst = 0.0;
    for (std::size_t k = 0; k < want.at("values").size(); ++k) {
      const auto& row = want.at("values")[k];
      ASSERT_EQ(row.size(), got->cols) << name;
      // The fixture stores one row out of several: its row k belongs to computed row k * every.
      // Keeping the largest difference gives one number to judge for the whole matrix.
      for (std::size_t c = 0; c < got->cols; ++c)
        worst = std::max(worst, std::abs(static_cast<double>(got->at(k * every, c)) - row[c].get<double>()));
    }
    EXPECT_LT(worst, 2e-4) << name;  // the log values differ by up to 6e-5
  }
}

// The end-to-end model makes its features a chunk at a time; any split gives the same rows.
TEST(FeatureReference, log_mel_rows_made_in_pieces_equal_the_rows_made_at_once) {
  Matrix bank = slaney_mel_filterbank(kSortformerFftSize, kSortformerMelBands, 16000.0);
  for (float& w : bank.data) w = round_to_bf16(w);
  const std::vector<float> full = fixed_signal();
  // Covers no samples, a single one, a short stretch and the full signal, as the edges of the
  // signal are where a split could go wrong.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{300}, full.size()}) {
    const std::span<const float> x(full.data(), length);
    auto whole = compute_log_mel(x, bank);
    auto frames = LogMelFrames::create(bank);
    ASSERT_TRUE(whole.ok() && frames.ok());
    ASSERT_EQ(LogMelFrames::rows_for(length), whole->rows);
    std::vector<float> pieces(whole->data.size());
    // The pieces grow as 1, 4, 13, 40 rows, starting at rows 0, 1, 5 and 18, and the last is cut
    // to what remains. Uneven sizes put the borders at irregular places.
    for (std::size_t first = 0, step = 1; first < whole->rows; first += step, step = step * 3 + 1) {
      const std::size_t count = std::min(step, whole->rows - first);
      // The whole signal is passed each time and the row range selects the part. A row has
      // bank.rows values, so row number first begins at first * bank.rows in the output.
      ASSERT_TRUE(frames->compute(x, first, count, pieces.data() + first * bank.rows).ok());
    }
    // Exact equality is intended: splitting must not change even the last bit.
    EXPECT_EQ(pieces, whole->data) << length << " samples";
  }
}

}  // namespace
}  // namespace vl::diarization
