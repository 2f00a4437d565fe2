/*
 * Checks the audio front end against values worked out by hand: bfloat16 rounding, the analysis
 * window, the mel filterbank, the log-mel matrix built from them, and the real FFT. The shape test
 * reads the unrounded bank, while the log-mel tests pass in a bank rounded to bfloat16.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "diarization_engine/dsp/fft.hpp"
#include "diarization_engine/sortformer/features.hpp"

namespace vl::diarization {
namespace {

constexpr float kSilentFeature = -16.635532f;  // ln(2^-24)

Matrix filterbank() {
  Matrix bank = slaney_mel_filterbank(512, 128, 16000);
  for (float& w : bank.data) w = round_to_bf16(w);
  return bank;
}

TEST(SortformerFeatures, RoundsToBfloat16WithTiesToEven) {
  // Between 1 and 2 bfloat16 moves in steps of 1/128. 1 + 1/256 lies halfway and falls to the even
  // 1.0; 1 + 3/256 lies halfway too and rises to the even 1 + 2/128.
  EXPECT_EQ(round_to_bf16(1.00390625f), 1.0f);
  EXPECT_EQ(round_to_bf16(1.01171875f), 1.015625f);
  EXPECT_EQ(round_to_bf16(0.1f), 0.10009765625f);
  EXPECT_EQ(round_to_bf16(-2.0f), -2.0f);
}

TEST(SortformerFeatures, AnalysisWindowIsARoundedHannInTheMiddle) {
  const auto w = sortformer_analysis_window();
  ASSERT_EQ(w.size(), 512u);
  for (std::size_t i = 0; i < 56; ++i) {
    EXPECT_EQ(w[i], 0.0f);
    EXPECT_EQ(w[511 - i], 0.0f);
  }
  // The 400 window points sit between two pads of 56 (56 + 400 + 56 = 512) and are symmetric, so
  // both end points are zero.
  EXPECT_EQ(w[56 + 0], 0.0f);
  EXPECT_EQ(w[56 + 399], 0.0f);
  EXPECT_FLOAT_EQ(w[56 + 1], 6.198883e-5f);
  // The true peak is at 199.5, between two points. Both are about 1 - 1.6e-5, which bfloat16
  // rounds to 1.
  EXPECT_EQ(w[56 + 199], 1.0f);
  EXPECT_EQ(w[56 + 200], 1.0f);
}

TEST(SortformerFeatures, FilterbankIsSlaneyShaped) {
  const Matrix bank = slaney_mel_filterbank(512, 128, 16000);
  ASSERT_EQ(bank.rows, 128u);
  ASSERT_EQ(bank.cols, 257u);
  // Below 1000 Hz the bands are linear: band j peaks at its centre frequency h_(j+1).
  std::size_t previous_peak = 0;
  for (std::size_t j = 0; j < 128; ++j) {
    std::size_t peak = 0;
    for (std::size_t k = 0; k < 257; ++k) {
      EXPECT_GE(bank.at(j, k), 0.0f);
      if (bank.at(j, k) > bank.at(j, peak)) peak = k;
    }
    // Low bands lie about 23 Hz apart but bins 31.25 Hz, so neighbours may share a peak; it just
    // must not move back.
    EXPECT_GE(peak, previous_peak) << j;
    previous_peak = peak;
  }
  // Area normalisation: a band's weights sum to about 2 / width x (width / 31.25 Hz) / 2.
  double sum = 0.0;
  for (std::size_t k = 0; k < 257; ++k) sum += bank.at(100, k);
  EXPECT_NEAR(sum * 31.25, 1.0, 0.1);
}

TEST(SortformerFeatures, FrameCountsAndSilence) {
  const Matrix bank = filterbank();
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  // Frames are samples / 160 + 1, rounded down: 159 gives 1, 160 gives 2, and empty input still
  // gives one.
  for (const Case c : {Case{0, 1}, Case{159, 1}, Case{160, 2}, Case{16000, 101}}) {
    auto features = compute_log_mel(std::vector<float>(c.samples, 0.0f), bank);
    ASSERT_TRUE(features.ok()) << features.error_text();
    EXPECT_EQ(features->rows, c.frames) << c.samples;
    EXPECT_EQ(features->cols, 128u);
    for (float v : features->data) ASSERT_FLOAT_EQ(v, kSilentFeature);
  }
}

TEST(SortformerFeatures, ToneLightsTheBandOfItsFrequency) {
  const Matrix bank = filterbank();
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0));
  auto features = compute_log_mel(tone, bank);
  ASSERT_TRUE(features.ok());
  // 1000 Hz is mel 15, band 15 * 129 / 45.2456 - 1 ~ 41.8 of the 128.
  const auto row = features->row(50);
  std::size_t loudest = 0;
  for (std::size_t j = 0; j < 128; ++j)
    if (row[j] > row[loudest]) loudest = j;
  // The tolerance admits bands 41 and 42 only.
  EXPECT_NEAR(static_cast<double>(loudest), 41.8, 1.0);
}

TEST(RealFft, MatchesTheDefinition) {
  auto fft = RealFft::plan(512);
  ASSERT_TRUE(fft.ok());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(512);
  for (float& v : x) v = u(rng);
  std::vector<std::complex<float>> out(257);
  ASSERT_TRUE(fft->transform(x, out).ok());
  // Covers both ends of the spectrum, 0 and 256, plus bins between them, against a direct sum in
  // double precision.
  for (std::size_t k : {0u, 1u, 7u, 128u, 255u, 256u}) {
    std::complex<double> want = 0.0;
    for (std::size_t t = 0; t < 512; ++t)
      want += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * t) / 512.0);
    EXPECT_NEAR(out[k].real(), want.real(), 1e-3) << k;
    EXPECT_NEAR(out[k].imag(), want.imag(), 1e-3) << k;
  }
  EXPECT_FALSE(RealFft::plan(500).ok());
  EXPECT_FALSE(fft->transform(std::vector<float>(10), out).ok());
}

}  // namespace
}  // namespace vl::diarization
