// Mix-down, resampling, the microphone chain and meeting folders.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <cmath>
#include <numbers>

#include "audio/pipeline/audio_processing.hpp"
#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/resampler.hpp"
#include "support/text.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return e / static_cast<double>(to - from);
}

// A linear sweep from f0 to f1 Hz over n samples at `rate`.
std::vector<float> sweep(double f0, double f1, std::size_t n, double rate) {
  std::vector<float> x(n);
  const double t_end = static_cast<double>(n) / rate;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2.0 * t_end))));
  }
  return x;
}

TEST(Mono, averages_the_first_two_channels_and_keeps_a_short_last_frame) {
  struct Case { std::vector<float> in; std::uint16_t channels; std::vector<float> out; };
  const std::vector<Case> cases = {
      {{0.2f, 0.4f, 0.6f, 0.8f}, 2, {0.3f, 0.7f}},
      {{0.2f, 0.4f, 0.6f, 0.8f}, 4, {0.3f}},
      {{0.2f, 0.4f, 0.6f}, 2, {0.3f, 0.3f}},
      {{0.2f, 0.4f, 9.0f, 9.0f, 9.0f, 9.0f, 0.6f, 0.8f, 9.0f, 9.0f, 9.0f, 9.0f}, 6, {0.3f, 0.7f}},
      {{0.1f, -0.5f}, 1, {0.1f, -0.5f}},
  };
  for (const Case& c : cases) {
    const auto out = convert_to_mono(c.in, c.channels);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6f);
  }
}

TEST(Resampling, presets_follow_the_ratio_table) {
  struct Case { std::uint32_t from, to; std::size_t sinc; Interpolation interp; };
  const std::vector<Case> cases = {
      {8000, 16000, 512, Interpolation::Cubic},   {32000, 16000, 512, Interpolation::Cubic},
      {44100, 16000, 512, Interpolation::Cubic},  {16000, 22050, 256, Interpolation::Linear},
      {22050, 16000, 384, Interpolation::Linear}, {44100, 48000, 256, Interpolation::Linear},
      {16000, 48000, 512, Interpolation::Cubic},  {24000, 48000, 512, Interpolation::Cubic},
      {96000, 48000, 512, Interpolation::Cubic},  {88200, 48000, 384, Interpolation::Linear},
      {32000, 48000, 384, Interpolation::Cubic},
  };
  for (const Case& c : cases) {
    const auto p = choose_preset(static_cast<double>(c.to) / c.from);
    EXPECT_EQ(p.sinc_len, c.sinc) << c.from << "->" << c.to;
    EXPECT_EQ(p.interpolation, c.interp) << c.from << "->" << c.to;
  }
}

TEST(Resampling, empty_and_equal_rates_pass_through) {
  EXPECT_TRUE(resample_audio({}, 44100, 16000)->empty());
  const std::vector<float> x = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(*resample_audio(x, 16000, 16000), x);
}

TEST(Resampling, downsampling_keeps_the_band_and_rejects_aliases) {
  constexpr std::size_t n = 48000 * 2;
  // In band: 50 Hz to 7 kHz, below the 7.6 kHz cut-off.
  const auto low = sweep(50.0, 7000.0, n, 48000.0);
  const auto low_out = *resample_audio(low, 48000, 16000);
  ASSERT_NEAR(static_cast<double>(low_out.size()), n / 3.0, 1.0);
  const double in_e = energy(low, 0, n);
  const double out_e = energy(low_out, 1000, low_out.size() - 1000);
  EXPECT_NEAR(10.0 * std::log10(out_e / in_e), 0.0, 0.2);
  // Above the output's Nyquist: 9 kHz to 23 kHz would fold back into the band.
  const auto high = sweep(9000.0, 23000.0, n, 48000.0);
  const auto high_out = *resample_audio(high, 48000, 16000);
  const double alias_db = 10.0 * std::log10(energy(high_out, 1000, high_out.size() - 1000) / energy(high, 0, n));
  EXPECT_LT(alias_db, -80.0);
}

TEST(Resampling, persistent_resampler_matches_the_one_shot_conversion_across_chunks) {
  const auto x = sweep(100.0, 15000.0, 512 * 40, 44100.0);
  const double ratio = 48000.0 / 44100.0;
  auto persistent = *SincResampler::create(ratio, 2.0, choose_preset(ratio), 512, 1);
  std::vector<float> chunked;
  for (std::size_t at = 0; at < x.size(); at += 512) {
    auto out = persistent.process(std::span<const float>(x).subspan(at, 512));
    ASSERT_TRUE(out.ok());
    chunked.insert(chunked.end(), out->begin(), out->end());
  }
  const auto whole = *resample_audio(x, 44100, 48000);
  ASSERT_EQ(chunked.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(chunked[i], whole[i], 1e-4f) << i;
  EXPECT_FALSE(persistent.process(std::vector<float>(100)).ok());
  EXPECT_FALSE(SincResampler::create(0.0, 2.0, choose_preset(1.0), 512, 1).ok());
  EXPECT_FALSE(SincResampler::create(1.5, 2.0, choose_preset(1.5), 512, 2).ok());
}

// The import makes one chunk's outputs in slices on several threads, straight from the chunk:
// every slice must hold exactly what one process() call gives, edges and last sample included.
TEST(Resampling, slices_of_one_chunk_are_exactly_what_process_gives) {
  struct Case { std::uint32_t from, to; std::size_t n; };
  const std::vector<Case> cases = {
      {44100, 16000, 44100}, {48000, 16000, 48000 + 7}, {96000, 16000, 20000}, {22050, 16000, 22050},
      {8000, 16000, 8000}, {16000, 48000, 5000},
      // Shorter than the filter: every window reaches into the silent start.
      {44100, 16000, 300}, {48000, 16000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "->" << c.to << " n=" << c.n);
    const double ratio = static_cast<double>(c.to) / c.from;
    const auto x = sweep(50.0, 0.45 * std::min(c.from, c.to), c.n, c.from);
    auto fresh = *SincResampler::create(ratio, 2.0, choose_preset(ratio), c.n, 1);
    const auto expected = *fresh.process(x);
    ASSERT_EQ(SincResampler::outputs_for(ratio, c.n), expected.size());
    EXPECT_EQ(*resample_audio(x, c.from, c.to), expected);

    auto slicer = *SincResampler::create(ratio, 2.0, choose_preset(ratio), 1, 1);
    std::vector<float> sliced(expected.size(), -2.0f);
    const std::size_t pieces = std::min<std::size_t>(7, expected.size());
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::size_t from = expected.size() * k / pieces, to = expected.size() * (k + 1) / pieces;
      slicer.render(x, from, std::span<float>(sliced).subspan(from, to - from));
    }
    EXPECT_EQ(sliced, expected);
  }
}

TEST(HighPass, has_the_fixed_coefficient_and_removes_a_constant_offset) {
  HighPassFilter filter(48000.0f, 80.0f);
  EXPECT_NEAR(filter.alpha(), 0.9896366f, 1e-7f);
  const std::vector<float> dc(48000, 0.5f);
  auto first = filter.process(dc);
  auto second = filter.process(dc);  // the state carries over
  EXPECT_NEAR(first.front(), 0.5f * filter.alpha(), 1e-6f);
  EXPECT_LT(std::abs(second.back()), 1e-4f);
}

TEST(Normalizer, delays_by_479_samples_limits_peaks_and_keeps_unit_gain_until_measured) {
  auto n = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(n.ok()) << n.error_text();
  std::vector<float> block(600, 0.0f);
  block[0] = 1.5f;
  block[1] = -1.5f;
  block[2] = 0.25f;
  const auto out = n->process(block);
  ASSERT_EQ(out.size(), block.size());
  for (std::size_t i = 0; i < 479; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[479], kLimiterCeiling);
  EXPECT_FLOAT_EQ(out[480], -kLimiterCeiling);
  EXPECT_FLOAT_EQ(out[481], 0.25f);
  EXPECT_EQ(n->gain(), 1.0f);  // less than 400 ms measured: no integrated loudness yet
}

TEST(Normalizer, brings_a_steady_tone_towards_minus_23_lufs) {
  auto n = std::move(LoudnessNormalizer::create(1, 48000)).value();
  const auto tone = sweep(1000.0, 1000.0, 48000 * 3, 48000.0);  // 0.5 amplitude: about -9 LUFS
  n.process(tone);
  const float expected = std::pow(10.0f, (-23.0f - (-9.0f)) / 20.0f);
  EXPECT_NEAR(n.gain(), expected, expected * 0.2f);
}

TEST(MeetingName, replaces_reserved_characters_and_trims_blanks) {
  EXPECT_EQ(sanitize_meeting_name("  Q3: plan/review?  "), "Q3_ plan_review_");
  EXPECT_EQ(sanitize_meeting_name("Weekly\t"), "Weekly_");
  EXPECT_EQ(sanitize_meeting_name("a*b<c>d\"e\\f|g"), "a_b_c_d_e_f_g");
  EXPECT_EQ(sanitize_meeting_name("\xC2\x85x\xE2\x80\x83"), "_x");  // U+0085 replaced, U+2003 trimmed
  EXPECT_EQ(sanitize_meeting_name("   "), "");
  // Bidirectional controls go: a name never reads differently from what it holds.
  EXPECT_EQ(sanitize_meeting_name("Budget\u202Efdp.exe\u2066x\u2069\u200E\u061C"), "Budgetfdp.exex");
}

TEST(MeetingName, a_folder_name_fits_one_file_name_cut_on_a_character) {
  // 300 bytes of two-byte letters: cut to 230 bytes at most, never inside a letter.
  std::string name;
  for (int i = 0; i < 150; ++i) name += "\u00E9";
  const std::string base = meeting_folder_base(name);
  EXPECT_LE(base.size(), 230u);
  EXPECT_GE(base.size(), 228u);
  EXPECT_TRUE(text::is_valid_utf8(base));
  EXPECT_EQ(meeting_folder_base("Weekly"), "Weekly");
  test::TempDir dir;
  auto made = create_meeting_folder(dir.path(), std::string(400, 'a'), false);
  ASSERT_TRUE(made.ok()) << made.error_text();
  EXPECT_LE(made->filename().string().size(), 255u);
}

TEST(MeetingFolder, never_hands_out_the_same_folder_twice_within_a_minute) {
  test::TempDir dir;
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  auto first = create_meeting_folder(dir.path() / "rec", "Weekly", true, at);
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_EQ(first->filename(), "Weekly_2024-03-05_09-07");
  EXPECT_TRUE(std::filesystem::is_directory(*first / ".checkpoints"));
  auto second = create_meeting_folder(dir.path() / "rec", "Weekly", false, at);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->filename(), "Weekly_2024-03-05_09-07_2");
  EXPECT_FALSE(std::filesystem::exists(*second / ".checkpoints"));
  auto blank = create_meeting_folder(dir.path() / "rec", " ", false, at);
  EXPECT_EQ(blank->filename(), "_2024-03-05_09-07");
}

TEST(MeetingFolder, reports_the_system_error_when_the_folder_cannot_be_made) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto made = create_meeting_folder(dir.path() / "file", "Weekly", true);
  EXPECT_FALSE(made.ok());
}

}  // namespace
}  // namespace vl::audio
