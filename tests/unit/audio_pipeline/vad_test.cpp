// The detector's framing, forced split, redemption, flush and file blocks, around a scorer whose
// speech the test places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/pipeline/vad.hpp"
#include "unit/audio_pipeline/scripted_scorer.hpp"

namespace vl::audio {
namespace {
using test::join;
using test::loud;
using test::loudness_vad;
using test::quiet;

// Feeds the whole signal in one call and then flushes, so speech still open at the end is returned
// too, after the segments already found.
std::vector<SpeechSegment> run_all(VadProcessor& vad, const std::vector<float>& x, std::optional<double> limit = {}) {
  auto segs = vad.process(x);
  EXPECT_TRUE(segs.ok()) << segs.error_text();
  auto rest = vad.flush(limit);
  EXPECT_TRUE(rest.ok()) << rest.error_text();
  for (auto& s : *rest) segs->push_back(std::move(s));
  return std::move(segs).value();
}

TEST(Vad, frames_input_in_480_sample_steps) {
  auto vad = loudness_vad(16000, 400);
  EXPECT_TRUE(vad.process(quiet(479 / 16000.0))->empty());
  EXPECT_EQ(vad.buffered_input(), 479u);
  EXPECT_EQ(vad.processed_samples(), 0u);
  // This sample completes the first frame, 30 ms at 16 kHz. processed_samples counts whole frames
  // only; anything short of one waits in the input buffer.
  EXPECT_TRUE(vad.process(std::vector<float>(1, 0.0f))->empty());
  EXPECT_EQ(vad.buffered_input(), 0u);
  EXPECT_EQ(vad.processed_samples(), 480u);
}

// The conversion written plainly: every sample smoothed, then interpolated.
std::vector<float> plain_downsample(const std::vector<float>& s, std::uint32_t rate) {
  const std::size_t count = s.size();
  std::vector<float> smooth(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The window shrinks at the edges and the divisor follows it: sample 0 averages 3 values,
    // sample 1 averages 4 and an inner sample 5, given enough input.
    const std::size_t lo = i >= 2 ? i - 2 : 0, hi = std::min(count - 1, i + 2);
    float sum = 0.0f;
    for (std::size_t j = lo; j <= hi; ++j) sum += s[j];
    smooth[i] = sum / static_cast<float>(hi - lo + 1);
  }
  const double q = static_cast<double>(rate) / 16000.0;
  std::vector<float> out(static_cast<std::size_t>(std::floor(static_cast<double>(count) / q)));
  for (std::size_t l = 0; l < out.size(); ++l) {
    const double p = static_cast<double>(l) * q;
    const auto i = static_cast<std::size_t>(p);
    // At 44.1 kHz q is 2.75625, so output 1 lies between inputs 2 and 3 with a weight of 0.75625
    // on the latter. At 8 kHz q is 0.5 and a single input yields two outputs; the second lies at
    // 0.5, has no right neighbour and repeats the smoothed value.
    out[l] = i + 1 < count ? smooth[i] + (smooth[i + 1] - smooth[i]) * static_cast<float>(p - static_cast<double>(i))
                           : smooth[i];
  }
  return out;
}

TEST(Vad, conversion_equals_the_plain_one_and_reused_storage_changes_nothing) {
  std::vector<float> scratch;
  for (std::uint32_t rate : {48000u, 44100u, 8000u}) {
    // The long input comes first so that the shorter ones meet a scratch buffer full of old
    // values. Length 0 must append nothing.
    for (std::size_t n : {28800u, 7u, 4u, 2u, 1u, 0u, 1001u}) {
      std::vector<float> x(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) * (i % 7 == 0 ? -0.9f : 0.3f);
      const auto plain = plain_downsample(x, rate);
      EXPECT_EQ(downsample_for_vad(x, rate), plain) << rate << " " << n;
      std::vector<float> out = {42.0f};
      append_downsampled_for_vad(x, rate, out, scratch);  // scratch still holds the longer call's values
      ASSERT_EQ(out.size(), plain.size() + 1);
      EXPECT_EQ(out.front(), 42.0f);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + 1)) << rate << " " << n;
    }
  }
}

TEST(Vad, converts_48k_windows_to_16k) {
  EXPECT_EQ(downsample_for_vad(std::vector<float>(28800, 0.1f), 48000).size(), 9600u);
  EXPECT_EQ(downsample_for_vad(std::vector<float>(10, 0.1f), 48000).size(), 3u);
  auto vad = loudness_vad(48000, 400);
  (void)vad.process(std::vector<float>(28800, 0.0f));
  // The 48 kHz window shrinks by a factor of 3 to 9600 samples. The sum holds however they are
  // divided between finished frames and waiting input.
  EXPECT_EQ(vad.processed_samples() + vad.buffered_input(), 9600u);
}

TEST(Vad, pauses_shorter_than_the_redemption_time_keep_one_segment) {
  // Speech runs from 1.0 to 2.0 s and from 2.3 to 3.3 s. The 300 ms pause is below the 400 ms
  // redemption time, so one segment spans both, from 1000 - 300 = 700 ms to 3300 + 400 = 3700 ms.
  // The tolerance is wider than one 30 ms frame.
  const auto speech = join({quiet(1.0), loud(1.0), quiet(0.3), loud(1.0), quiet(1.5)});
  auto short_redemption = loudness_vad(16000, 400);
  const auto one = run_all(short_redemption, speech);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].start_ms, 700.0, 40.0);   // 300 ms of padding before the speech
  EXPECT_NEAR(one[0].end_ms, 3700.0, 40.0);    // 400 ms of padding after it
  EXPECT_EQ(one[0].confidence, 0.9f);
  EXPECT_EQ(one[0].samples.size(), static_cast<std::size_t>((one[0].end_ms - one[0].start_ms) * 16));

  // A pause of 600 ms exceeds the redemption time of 400 ms and gives two segments, but not that
  // of 2000 ms, which keeps one.
  const auto split = join({quiet(1.0), loud(1.0), quiet(0.6), loud(1.0), quiet(1.5)});
  auto vad = loudness_vad(16000, 400);
  EXPECT_EQ(run_all(vad, split).size(), 2u);
  auto file_vad = loudness_vad(16000, 2000);
  EXPECT_EQ(run_all(file_vad, split).size(), 1u);
}

TEST(Vad, bursts_of_at_most_250ms_are_not_speech) {
  auto vad = loudness_vad(16000, 400);
  EXPECT_TRUE(run_all(vad, join({quiet(1.0), loud(0.2), quiet(1.0)})).empty());
  auto longer = loudness_vad(16000, 400);
  EXPECT_EQ(run_all(longer, join({quiet(1.0), loud(0.4), quiet(1.0)})).size(), 1u);
}

TEST(Vad, splits_unbroken_speech_every_15_seconds) {
  auto vad = loudness_vad(16000, 400);
  // The 20 s of speech pass the split point once. The first segment is cut at exactly 15 s, and
  // the second must begin at that same time, so no audio is lost or repeated between them.
  const auto segs = run_all(vad, join({loud(20.0), quiet(1.0)}));
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].samples.size(), kForcedSplitSamples);
  EXPECT_EQ(segs[0].confidence, 0.9f);
  EXPECT_DOUBLE_EQ(segs[0].end_ms - segs[0].start_ms, 15000.0);
  EXPECT_DOUBLE_EQ(segs[1].start_ms, segs[0].end_ms);  // the rest starts where the split ended
  EXPECT_EQ(segs[1].samples.size(), static_cast<std::size_t>((segs[1].end_ms - segs[1].start_ms) * 16));
}

TEST(Vad, flush_force_ends_open_speech_at_the_limit) {
  auto vad = loudness_vad(16000, 400);
  // The input is about 1030 ms long and ends while speech is open, so the flush has to close it.
  // The limit caps the end at 1000 ms, and the confidence is a fixed 0.8 instead of the scorer's
  // 0.9. Further flushes must find nothing left.
  ASSERT_TRUE(vad.process(join({quiet(0.2), loud(0.83)})).ok());
  ASSERT_TRUE(vad.in_speech());
  auto segs = vad.flush(1000.0);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ(segs->at(0).end_ms, 1000.0);
  EXPECT_EQ(segs->at(0).confidence, 0.8f);
  EXPECT_FALSE(vad.in_speech());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(vad.flush(1000.0)->empty());
}

// What is left of open speech after a forced split goes out at a flush only when the detector
// heard speech in it and it is long enough to decode.
TEST(Vad, flush_drops_a_rest_after_a_split_that_is_silent_or_too_short) {
  // A first run measures where the forced split falls, so the cases below can place their rest
  // right behind it without assuming the position.
  auto probe = loudness_vad(16000, 400);
  const auto split = run_all(probe, loud(16.0));
  ASSERT_FALSE(split.empty());
  const double at = split[0].end_ms / 1000.0;  // where the forced split ends its segment
  struct Case {
    const char* name;
    std::vector<float> rest;
    std::size_t segments;
  };
  const Case cases[] = {{"silence within the redemption time", quiet(0.3), 1},
                        {"a rest shorter than an engine takes", loud(0.05), 1},
                        {"speech", loud(0.5), 2},
                        {"speech, then silence", join({loud(0.3), quiet(0.3)}), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vad = loudness_vad(16000, 400);
    auto found = vad.process(join({loud(at), c.rest}));
    ASSERT_TRUE(found.ok()) << found.error_text();
    // The split accounts for the one segment found here, and speech is still open. Whatever is
    // added to the count below therefore comes from the flush alone.
    ASSERT_EQ(found->size(), 1u);
    ASSERT_TRUE(vad.in_speech());
    auto rest = vad.flush(std::nullopt);
    ASSERT_TRUE(rest.ok()) << rest.error_text();
    EXPECT_EQ(found->size() + rest->size(), c.segments);
    EXPECT_FALSE(vad.in_speech());
  }
}

TEST(Vad, model_error_fails_the_call_and_the_detector_goes_on) {
  test::LoudnessScorer* scorer = nullptr;
  auto vad = loudness_vad(16000, 400, &scorer);
  // The detector owns the scorer, and the raw handle only lets the test arm one failure. The flag
  // clears itself when used, so the later run scores normally.
  scorer->fail_next = true;
  auto failed = vad.process(quiet(0.1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "VAD processing failed: scorer broke");
  EXPECT_EQ(run_all(vad, join({loud(1.0), quiet(1.0)})).size(), 1u);
}

TEST(VadFile, uses_one_pass_up_to_60s_and_blocks_with_progress_beyond) {
  std::vector<unsigned> reports;
  auto count = [&](unsigned p, const std::string&) {
    reports.push_back(p);
    return false;
  };
  auto one_pass = loudness_vad(16000, 2000);
  ASSERT_TRUE(detect_speech_with(one_pass, std::vector<float>(960000, 0.0f), count).ok());
  EXPECT_TRUE(reports.empty());

  auto blocks = loudness_vad(16000, 2000);
  // The silent filler brings the total to 960001 samples, one more than 60 s at 16 kHz, which is
  // just enough to switch to blocks. The reports fit steps of 160000 samples with the percentage
  // rounded down: 160000 / 960001 gives 16, and 480000 / 960001 is slightly below 50 and gives 49.
  const auto x = join({quiet(5.0), loud(2.0), std::vector<float>(960001 - 7 * 16000, 0.0f)});
  auto segs = detect_speech_with(blocks, x, count);
  ASSERT_TRUE(segs.ok());
  EXPECT_EQ(segs->size(), 1u);
  // 7 blocks; the last step (99 -> 100) is below the 5-point reporting step.
  EXPECT_EQ(reports, (std::vector<unsigned>{16, 33, 49, 66, 83, 99}));
}

TEST(VadFile, cancel_at_the_first_report_drops_everything) {
  auto vad = loudness_vad(16000, 2000);
  const auto x = join({loud(3.0), quiet(70.0)});
  // Returning true asks for the cancel. The call then ends in an error, so the 3 s of speech at
  // the start are not handed out as a partial result.
  auto segs = detect_speech_with(vad, x, [](unsigned, const std::string& m) {
    EXPECT_EQ(m.rfind("Detecting speech segments... ", 0), 0u);
    return true;
  });
  ASSERT_FALSE(segs.ok());
  EXPECT_EQ(segs.error_text(), "VAD processing cancelled");
}

TEST(VadFile, ranges_point_at_the_samples_the_copies_hold) {
  // Every way a segment ends: by the model, by the 15 s split, by the flush at the end of audio
  // that is not a whole number of frames, in the blocks of a file over 60 s, and by the model
  // after more speech than the detector keeps for its end event.
  struct Case {
    const char* name;
    std::vector<float> audio;
  };
  const Case cases[] = {
      {"ended by the model", join({quiet(1.0), loud(2.0), quiet(3.0), loud(0.6), quiet(2.5)})},
      {"split after 15 s", join({quiet(0.3), loud(33.0), quiet(3.0)})},
      {"open at the end", join({quiet(0.5), loud(1.0), loud(123 / 16000.0)})},
      {"in blocks", join({quiet(5.0), loud(2.0), quiet(58.0), loud(3.0), quiet(3.0), loud(17.0)})},
      {"unbroken past what the detector holds", join({quiet(1.0), loud(125.0), quiet(3.0)})},
  };
  for (const auto& c : cases) {
    // A detector keeps state between calls, so each of the two functions gets a fresh one and both
    // start alike.
    auto copying = loudness_vad(16000, 2000);
    auto ranging = loudness_vad(16000, 2000);
    auto copies = detect_speech_with(copying, c.audio, {});
    auto ranges = detect_speech_ranges_with(ranging, c.audio, {});
    ASSERT_TRUE(copies.ok() && ranges.ok()) << c.name;
    ASSERT_FALSE(copies->empty()) << c.name;
    ASSERT_EQ(ranges->size(), copies->size()) << c.name;
    for (std::size_t i = 0; i < copies->size(); ++i) {
      const auto& copy = (*copies)[i];
      const auto& range = (*ranges)[i];
      EXPECT_EQ(range.start_ms, copy.start_ms) << c.name << " " << i;
      EXPECT_EQ(range.end_ms, copy.end_ms) << c.name << " " << i;
      EXPECT_EQ(range.confidence, copy.confidence) << c.name << " " << i;
      // The copy can be longer than the range because the last frame is filled up with zeros. In
      // "open at the end" the audio runs about 123 samples past 50 whole frames, so some 357 zeros
      // complete the last frame, and the range must stop before them.
      ASSERT_LE(range.first + range.count, c.audio.size()) << c.name << " " << i;
      ASSERT_LE(range.count, copy.samples.size()) << c.name << " " << i;
      const auto from = c.audio.begin() + static_cast<std::ptrdiff_t>(range.first);
      EXPECT_TRUE(std::equal(from, from + static_cast<std::ptrdiff_t>(range.count), copy.samples.begin()))
          << c.name << " " << i;
      // Past the audio the copy holds only the zeros that filled the last frame.
      EXPECT_LT(copy.samples.size() - range.count, kVadFrameSize) << c.name << " " << i;
      EXPECT_TRUE(std::all_of(copy.samples.begin() + static_cast<std::ptrdiff_t>(range.count), copy.samples.end(),
                              [](float v) { return v == 0.0f; }))
          << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace vl::audio
