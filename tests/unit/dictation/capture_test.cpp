/*
 * Drives the dictation capture service against the in-memory sound server and checks device
 * choice, buffering, stopping and resampling. A typical test adds inputs, starts a capture, waits
 * until its stream is built, feeds blocks from the test thread, opens the capture and finally
 * stops it to get the take. Blocks are fed before the capture is opened, and stopping consumes the
 * capture. The buffer tests skip the service and append directly to a shared buffer, so their
 * sample counts depend on no thread.
 */
#include "dictation/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

#include "capture_fake_host.hpp"
#include "support/log.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;
using audio::StreamConfig;

// The configuration holds channels before rate, the reverse of this helper's parameters.
StreamConfig format_of(std::uint32_t rate, std::uint16_t channels, SampleFormat f = SampleFormat::F32) {
  return {channels, rate, std::nullopt, std::nullopt, f};
}

// Log lines of one target, collected while the object lives.
struct CaptureLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  CaptureLog() {
    log::set_filter("debug");
    // The sink keeps a pointer to this object, which is why the destructor has to remove it. Lines
    // may come from a capture thread while the test counts, hence the mutex.
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      if (target != "app_lib::dictation::capture") return;
      std::lock_guard lock(mutex);
      lines.emplace_back(message);
    });
  }
  ~CaptureLog() {
    log::set_sink({});
    log::set_filter("warn");
  }
  // Counts matching lines, not matches: a line that holds the text twice adds one.
  int count(std::string_view needle) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Starts a capture on the fake host, feeds it one block so that it goes live, and opens it.
struct LiveCapture {
  // Must stay above the service, whose initialiser reads it.
  std::shared_ptr<test::CaptureFakeHost> host = std::make_shared<test::CaptureFakeHost>();
  DictationCaptureService service{host};
};

TEST(DictationCaptureDevice, preferred_name_selects_the_device_or_falls_back_to_the_default) {
  struct Case {
    std::optional<std::string> preferred;
    std::string opened;  // device id
    bool warned;
  };
  const std::vector<Case> cases = {
      {"Desk Mic (INPUT)", "in:1", false},  // suffix in capitals is still removed
      {"Desk Mic", "in:1", false},
      {"desk mic", "in:0", true},  // only a byte-for-byte match counts
      {"Nowhere", "in:0", true},
      {"Dead Mic", "in:0", true},  // a device without input configurations is not listed
      {std::nullopt, "in:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred.value_or("(default)"));
    CaptureLog logged;
    LiveCapture live;
    // The order of adding fixes the ids the cases expect: Built-in is in:0, Desk Mic in:1 and Dead
    // Mic in:2.
    live.host->add_input("Built-in", format_of(16000, 1));
    live.host->add_input("Desk Mic", format_of(16000, 1));
    live.host->add_input("Dead Mic", format_of(16000, 1), false);
    live.host->set_default("Built-in");
    // The result is held until the end of the loop body, since dropping a capture makes its thread
    // close the stream.
    auto capture = live.service.start_dictation_capture(c.preferred, true);
    ASSERT_TRUE(live.host->wait_streams(1));
    EXPECT_EQ(live.host->stream_device(0), c.opened);
    // Read as soon as the stream exists, so the fallback has to be logged before the stream is
    // built.
    EXPECT_EQ(logged.count("is unavailable; falling back to the system default"), c.warned ? 1 : 0);
  }
}

TEST(DictationCaptureDevice, open_failures_reach_the_opener_with_their_reason) {
  {
    LiveCapture live;  // no device at all
    auto opened = live.service.open_dictation_capture(live.service.start_dictation_capture(std::nullopt, true));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error_text(), "Failed to open microphone: no default input device");
  }
  {
    LiveCapture live;
    // The device is found and has a configuration, so the failure comes from the sample format
    // alone.
    live.host->add_input("Wide", format_of(48000, 1, SampleFormat::I32));
    live.host->set_default("Wide");
    auto opened = live.service.open_dictation_capture(live.service.start_dictation_capture(std::nullopt, true));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error_text(), "Failed to open microphone: unsupported sample format: I32");
  }
  {
    LiveCapture live;
    live.host->add_input("Mic", format_of(16000, 1));
    live.host->set_default("Mic");
    // Shutdown comes before the start here, so the opener can only give up waiting; the message
    // differs from those of a device that failed.
    live.service.shutdown();  // no thread can start any more, so no report ever comes
    auto opened = live.service.open_dictation_capture(live.service.start_dictation_capture(std::nullopt, true));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error_text(), "Timed out opening the microphone");
  }
}

TEST(DictationCaptureDevice, integer_samples_are_scaled_to_floats) {
  struct Case {
    SampleFormat format;
    std::vector<float> expected;
  };
  // Both formats map to the same floats. Signed: -32768 / 32768 = -1 and 16384 / 32768 = 0.5.
  // Unsigned values are first shifted by 32768, so 49152 gives 16384 / 32768 = 0.5. These
  // quotients are exact in a float, which allows comparing with equality.
  for (const auto& c : std::vector<Case>{{SampleFormat::I16, {-1.0f, 0.0f, 0.5f}}, {SampleFormat::U16, {-1.0f, 0.0f, 0.5f}}}) {
    SCOPED_TRACE(std::string(audio::sample_format_name(c.format)));
    LiveCapture live;
    live.host->add_input("Mic", format_of(16000, 1, c.format));
    live.host->set_default("Mic");
    auto capture = live.service.start_dictation_capture(std::nullopt, true);
    ASSERT_TRUE(live.host->wait_streams(1));
    if (c.format == SampleFormat::I16)
      live.host->feed<std::int16_t>(0, {-32768, 0, 16384});
    else
      live.host->feed<std::uint16_t>(0, {0, 32768, 49152});
    auto opened = live.service.open_dictation_capture(std::move(capture));
    ASSERT_TRUE(opened) << opened.error_text();
    // The end of 10 lies past the three buffered samples and is cut back to 3.
    EXPECT_EQ(copy_buffered_samples(*opened->shared(), 0, 10), c.expected);
  }
}

TEST(DictationCaptureDevice, a_reopen_onto_another_rate_keeps_the_first_rate_and_marks_the_take_interrupted) {
  CaptureLog logged;
  LiveCapture live;
  live.host->add_input("Studio", format_of(48000, 2));
  live.host->add_input("Laptop", format_of(44100, 1));
  live.host->set_default("Laptop");
  // The suffix is removed before matching, so this opens Studio, in:0, and not the default Laptop.
  auto capture = live.service.start_dictation_capture(std::string("Studio (input)"), true);
  ASSERT_TRUE(live.host->wait_streams(1));
  // Left and right differ: the buffer holds their mean.
  live.host->feed<float>(0, std::vector<float>(960, 0.25f));
  std::vector<float> stereo;
  // Each pair is one frame whose mean is (0.2 + 0.4) / 2 = 0.3.
  for (int i = 0; i < 480; ++i) stereo.insert(stereo.end(), {0.2f, 0.4f});
  live.host->feed<float>(0, stereo);
  auto opened = live.service.open_dictation_capture(std::move(capture));
  ASSERT_TRUE(opened) << opened.error_text();
  // The buffer is mono: 960 interleaved values are 480 frames, and the two blocks together give
  // 960 samples.
  EXPECT_EQ(buffered_sample_count(*opened->shared()), 960u);
  // Index 900 lies in the second block, which fills 480 to 959.
  EXPECT_NEAR(copy_buffered_samples(*opened->shared(), 900, 901).at(0), 0.3f, 1e-6);

  // Studio is unplugged: its stream fails and the default (44.1 kHz) takes over.
  live.host->unplug("Studio");
  live.host->fail_stream(0, "The requested device is no longer available");
  ASSERT_TRUE(live.host->wait_streams(2));
  EXPECT_EQ(live.host->stream_device(1), "in:1");
  // Checked without waiting, so the failed stream must be closed before its replacement is built.
  EXPECT_FALSE(live.host->stream_open(0));
  live.host->feed<float>(1, std::vector<float>(441, 0.1f));  // 10 ms, stretched to 48 kHz
  // The callback runs inside feed, so the new samples are there at once: 441 × 48000 / 44100 =
  // 480.
  EXPECT_EQ(buffered_sample_count(*opened->shared()), 960u + 480u);
  // The first opening found Studio, so this single warning comes from the reopen.
  EXPECT_EQ(logged.count("Dictation: preferred microphone 'Studio' is unavailable"), 1);

  auto take = live.service.stop_dictation_capture(std::move(opened).value());
  ASSERT_TRUE(take) << take.error_text();
  // The take keeps the rate of the first device although its last part came from one at 44.1 kHz.
  EXPECT_EQ(take->sample_rate, 48000u);
  EXPECT_TRUE(take->interrupted);
  EXPECT_EQ(logged.count("Dictation stream error: The requested device is no longer available"), 1);
  EXPECT_EQ(logged.count("Dictation: microphone stopped delivering; reopening"), 1);
}

// Output sample i is read at input position i × 44100 / 48000 and interpolated linearly between
// its two neighbours. A position past the last input sample has no right neighbour and repeats
// that sample.
TEST(DictationCaptureBuffer, blocks_from_a_device_of_another_rate_are_stretched_to_the_buffer_rate) {
  // 441 samples at 44.1 kHz are 10 ms: 480 at 48 kHz.
  const auto ramp = [] {
    std::vector<float> v(441);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) / 441.0f;
    return v;
  }();
  auto out = stretch_to_buffer_rate(ramp, 44100, 48000);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  // Position 100 × 44100 / 48000 = 91.875 lies between samples 91 and 92.
  EXPECT_NEAR(out[100], 91.875f / 441.0f, 1e-6);
  // Position 479 × 0.91875 is about 440.08, just past the last index, 440.
  EXPECT_FLOAT_EQ(out[479], ramp[440]);  // the last positions hold the last sample
  EXPECT_TRUE(stretch_to_buffer_rate({}, 44100, 48000).empty());

  DictationCaptureShared shared(rt::default_clock().now(), true, std::make_shared<DictationLevel>());
  // The format takes the device rate, the buffer rate and the channel count, in that order; the
  // append does the same stretching by itself.
  append_dictation_samples(shared, dictation_stream_format(44100, 48000, 1), ramp, rt::default_clock());
  EXPECT_EQ(buffered_sample_count(shared), 480u);
}

TEST(DictationCaptureBuffer, recording_stops_at_the_ceiling_and_ready_mode_keeps_only_the_preroll) {
  // 1800 s × 16000 Hz = 28,800,000 samples.
  EXPECT_EQ(dictation_stream_format(16000, 16000, 1).max_samples, 28'800'000u);
  // 0.45 s × 48000 Hz = 21,600. The two channels do not double it, because the limit counts mono
  // samples.
  EXPECT_EQ(dictation_stream_format(48000, 48000, 2).preroll_samples, 21'600u);

  CaptureLog logged;
  auto level = std::make_shared<DictationLevel>();
  // At 10 Hz the ceiling is 18,000 samples, which a test can reach.
  const auto slow = dictation_stream_format(10, 10, 1);
  DictationCaptureShared recording(rt::default_clock().now(), true, level);
  // Two blocks give 14,000 samples, the third is cut to the 4,000 that still fit, and the fourth
  // adds nothing and logs no second warning.
  for (int i = 0; i < 4; ++i) append_dictation_samples(recording, slow, std::vector<float>(7000, 0.5f), rt::default_clock());
  EXPECT_EQ(buffered_sample_count(recording), 18'000u);
  EXPECT_EQ(logged.count("Dictation hit the 1800s ceiling; truncating"), 1);
  EXPECT_FLOAT_EQ(level->get(), 0.5f);

  const auto fast = dictation_stream_format(48000, 48000, 1);
  // The false flag selects ready mode, in which old samples are dropped as new ones arrive instead
  // of the buffer growing to the ceiling.
  DictationCaptureShared ready(rt::default_clock().now(), false, level);
  for (int i = 0; i < 30; ++i) {
    std::vector<float> block(1000);
    // Each sample's value is its index in the whole run, 0 to 29,999, so a kept sample shows where
    // it came from. Floats hold whole numbers of this size exactly.
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<float>(i * 1000 + static_cast<int>(k));
    append_dictation_samples(ready, fast, block, rt::default_clock());
    // Checked after every block, so trimming must be part of each append and not left to a later
    // step.
    EXPECT_LE(buffered_sample_count(ready), 21'600u);
  }
  // The newest samples are the ones kept.
  EXPECT_EQ(copy_buffered_samples(ready, 21'599, 30'000), std::vector<float>{29'999.0f});
}

TEST(DictationCaptureBuffer, copies_are_limited_to_what_the_buffer_holds) {
  DictationCaptureShared shared(rt::default_clock().now(), true, nullptr);
  shared.samples = {1, 2, 3, 4};
  // The range includes its start and excludes its end: 1 to 3 gives the samples at indices 1 and
  // 2.
  EXPECT_EQ(copy_buffered_samples(shared, 1, 3), (std::vector<float>{2, 3}));
  EXPECT_EQ(copy_buffered_samples(shared, 2, 99), (std::vector<float>{3, 4}));
  // A start past the end of the buffer gives an empty copy, not an error.
  EXPECT_TRUE(copy_buffered_samples(shared, 9, 99).empty());
  // The samples were set directly and no stream was opened, so there is no rate to report.
  EXPECT_FALSE(buffer_sample_rate(shared));
}

TEST(DictationCaptureStop, a_held_capture_switched_to_recording_keeps_its_preroll) {
  LiveCapture live;
  live.host->add_input("Mic", format_of(16000, 1));
  live.host->set_default("Mic");
  auto capture = live.service.start_dictation_capture(std::nullopt, false);
  ASSERT_TRUE(live.host->wait_streams(1));
  live.host->feed<float>(0, std::vector<float>(16000, 0.1f));  // a second: only 450 ms stay
  auto opened = live.service.open_dictation_capture(std::move(capture));
  ASSERT_TRUE(opened) << opened.error_text();
  // 0.45 s × 16000 Hz = 7200 samples.
  EXPECT_EQ(buffered_sample_count(*opened->shared()), 7200u);
  // The take's start is moved back by the 450 ms already buffered.
  EXPECT_GE(rt::default_clock().now() - opened->started_at, 450ms);
  // From here on nothing is trimmed: the samples already held become the preroll, and the next
  // block is added whole behind them.
  DictationCaptureService::start_capture_recording(*opened);
  EXPECT_EQ(opened->preroll_samples, 7200u);
  live.host->feed<float>(0, std::vector<float>(16000, 0.2f));
  EXPECT_TRUE(DictationCaptureService::is_capture_thread_running(*opened));

  auto take = live.service.stop_dictation_capture(std::move(opened).value());
  ASSERT_TRUE(take) << take.error_text();
  // The preroll counts as part of the take's samples; preroll_samples only tells where it ends.
  EXPECT_EQ(take->samples.size(), 7200u + 16000u);
  EXPECT_EQ(take->preroll_samples, 7200u);
  EXPECT_FALSE(take->interrupted);
  // Checked without a wait, so stopping returns only after the stream has been closed.
  EXPECT_FALSE(live.host->stream_open(0));
}

TEST(DictationCaptureStop, stopping_a_capture_that_never_opened_fails_and_a_released_one_ends_its_thread) {
  LiveCapture live;  // no device
  // With no device no stream was ever built, so there is no sample rate and a take cannot be
  // formed, not even an empty one.
  auto never = live.service.start_dictation_capture(std::nullopt, true);
  auto take = live.service.stop_dictation_capture(std::move(never));
  ASSERT_FALSE(take);
  EXPECT_EQ(take.error_text(), "capture never reported a sample rate");

  live.host->add_input("Mic", format_of(16000, 1));
  live.host->set_default("Mic");
  {
    // The device opened (so the rate is known) but delivered nothing yet: an empty take, silently.
    CaptureLog logged;
    auto silent = live.service.start_dictation_capture(std::nullopt, true);
    ASSERT_TRUE(live.host->wait_streams(1));
    auto empty = live.service.stop_dictation_capture(std::move(silent));
    ASSERT_TRUE(empty) << empty.error_text();
    EXPECT_TRUE(empty->samples.empty());
    EXPECT_EQ(empty->sample_rate, 16000u);
    EXPECT_EQ(logged.count("Dictation microphone signal"), 0);
    EXPECT_EQ(logged.count("Dictation captured"), 0);
  }
  {
    auto released = live.service.start_dictation_capture(std::nullopt, true);
    // The silent capture above used stream 0 and entries are kept after closing, so this one is
    // the second stream, with index 1.
    ASSERT_TRUE(live.host->wait_streams(2));
  }  // dropped without a stop
  // The thread notices the stop flag and closes its stream.
  for (int i = 0; i < 500 && live.host->stream_open(1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(live.host->stream_open(1));
}

TEST(DictationCaptureStop, shutdown_ends_a_live_capture_and_later_ones_never_open) {
  LiveCapture live;
  live.host->add_input("Mic", format_of(16000, 1));
  live.host->set_default("Mic");
  auto capture = live.service.start_dictation_capture(std::nullopt, true);
  ASSERT_TRUE(live.host->wait_streams(1));
  live.host->feed<float>(0, std::vector<float>(320, 0.1f));
  auto opened = live.service.open_dictation_capture(std::move(capture));
  ASSERT_TRUE(opened) << opened.error_text();
  live.service.shutdown();
  // Neither this check nor the next one waits, so shutdown must return only once the thread has
  // ended and its stream is closed.
  EXPECT_FALSE(DictationCaptureService::is_capture_thread_running(*opened));
  EXPECT_FALSE(live.host->stream_open(0));
  // What was captured is still handed over.
  auto take = live.service.stop_dictation_capture(std::move(opened).value());
  ASSERT_TRUE(take) << take.error_text();
  EXPECT_EQ(take->samples.size(), 320u);
  // Starting after shutdown still returns a capture object; the failure shows only when it is
  // opened.
  auto late = live.service.open_dictation_capture(live.service.start_dictation_capture(std::nullopt, true));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error_text(), "Timed out opening the microphone");
}

TEST(DictationResample, converts_to_16k_with_the_exact_target_length) {
  auto zero = resample_dictation_audio(std::vector<float>(10, 0.1f), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error_text(), "The microphone reported an invalid sample rate");
  // Empty input is a success with empty output, unlike a rate of zero, which is an error.
  EXPECT_TRUE(resample_dictation_audio({}, 48000)->empty());
  const std::vector<float> same = {0.1f, -0.2f, 0.3f};
  // Audio already at 16 kHz comes back unchanged, so exact comparison is right.
  EXPECT_EQ(*resample_dictation_audio(same, 16000), same);

  // A 440 Hz tone at 48 kHz keeps its pitch and level at 16 kHz.
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
  auto out = resample_dictation_audio(tone, 48000);
  ASSERT_TRUE(out) << out.error_text();
  ASSERT_EQ(out->size(), 16000u);
  // 44,100 to 16,000 is no whole-number ratio, yet one second must still give exactly 16,000
  // samples.
  EXPECT_EQ(resample_dictation_audio(std::vector<float>(44100, 0.0f), 44100)->size(), 16000u);
  double sum = 0;
  int crossings = 0;
  // Measures the middle 12,000 samples and leaves out 2,000 at each end, where a resampling filter
  // has too few neighbours to be exact.
  for (std::size_t i = 2000; i < 14000; ++i) {
    sum += static_cast<double>((*out)[i]) * (*out)[i];
    // A change of sign between neighbours counts as one crossing.
    crossings += ((*out)[i - 1] < 0) != ((*out)[i] < 0);
  }
  // The root mean square of a sine is its peak divided by √2, here about 0.354.
  EXPECT_NEAR(std::sqrt(sum / 12000.0), 0.5 / std::sqrt(2.0), 0.01);
  // A sine crosses zero twice in each period: 2 × 440 Hz × 0.75 s = 660, with 4 allowed for where
  // the window starts and ends.
  EXPECT_NEAR(crossings, 2 * 440 * 12000 / 16000, 4);
}

}  // namespace
}  // namespace vl::dictation
