// The dictation microphone on the headless test sound server: each test records from a source
// of its own (a remap of a null sink's monitor), which it can suspend or unplug.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "../audio_devices/pulse_rig.hpp"
#include "audio/devices/host.hpp"
#include "dictation/capture.hpp"
#include "support/log.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

// A microphone only this test uses: what is played into `master`'s sink arrives on it.
class OwnMicrophone {
 public:
  // Process id and counter keep the names apart when several tests or test processes share one
  // sound server.
  explicit OwnMicrophone(const std::string& master) {
    static std::atomic<int> counter{0};
    name_ = fmt::format("dictation_mic_{}_{}", ::getpid(), counter.fetch_add(1));
    // Read after the increment, so its number is higher than the one in the name: the first
    // microphone is dictation_mic_<pid>_0 with the description DictationMic<pid>x1. Tests select
    // by description, and pactl commands use the name.
    description_ = fmt::format("DictationMic{}x{}", ::getpid(), counter.load());
    // pactl answers load-module with the module's index, which unplug() needs to remove this one
    // and no other.
    module_ = test::pactl({"load-module", "module-remap-source", "master=" + master, "source_name=" + name_,
                           "source_properties=device.description=" + description_});
  }
  ~OwnMicrophone() { unplug(); }
  // A copy would hold the same module index, and its destructor would unplug the microphone under
  // the original.
  OwnMicrophone(const OwnMicrophone&) = delete;
  OwnMicrophone& operator=(const OwnMicrophone&) = delete;

  const std::string& description() const { return description_; }
  // A suspended source stays listed but delivers nothing, which imitates a stall. unplug() removes
  // the source altogether.
  void suspend(bool on) { test::pactl({"suspend-source", name_, on ? "1" : "0"}); }
  void unplug() {
    if (!module_.empty()) test::pactl({"unload-module", module_});
    // Cleared so that the destructor does nothing after a test has unplugged the microphone
    // itself.
    module_.clear();
  }

 private:
  std::string name_, description_, module_;
};

// Takes over the program's log sink, so only one can be active at a time. Tests create it before
// the service, so it is destroyed after the service whose threads log into it.
class CaptureLogLines {
 public:
  CaptureLogLines() {
    log::set_filter("debug");
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      if (target != "app_lib::dictation::capture") return;
      // Capture threads may log while the test thread searches the lines.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~CaptureLogLines() {
    // The sink holds a pointer to this object, so it has to go before the lines and the mutex do.
    log::set_sink({});
    log::set_filter("warn");
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Moves virtual time on in `step`s, each once the capture's threads sleep again, until `done`.
template <typename Done>
bool drive(rt::VirtualClock& clock, rt::Clock::Duration step, int max_steps, std::size_t sleepers, Done done) {
  // `done` is tested before each step, so virtual time stops as soon as it holds; the return below
  // covers the last step. At most max_steps * step passes, e.g. 60 steps of 100 ms make 6 s.
  for (int i = 0; i < max_steps; ++i) {
    if (done()) return true;
    // Advancing before the threads sleep would move time past a wait that has not begun. The
    // result is ignored, so time moves on after the wait even when fewer threads sleep.
    clock.wait_for_sleepers(sleepers, 2s);
    clock.advance(step);
  }
  return done();
}

TEST(DictationMicrophone, a_48k_stereo_take_comes_out_at_16k_with_the_speech_where_it_was_played) {
  CaptureLogLines logged;
  OwnMicrophone mic("meet_sink.monitor");
  test::TempDir dir;
  auto file = test::speech_file(dir, 0.3, 1.5, 0.3);
  auto played = test::read_wav16(file);
  // The span in the played file is the reference; the take is measured below with the same
  // envelope rate and threshold.
  auto [onset, end] = test::loud_span(test::envelope(played, 16000), 0.02f);

  DictationCaptureService service(audio::make_pulse_host());
  // t0 lies before the opening and live_at after it, so the two bracket the moment the first
  // sample arrived and give an upper and a lower bound for the take's length.
  const auto t0 = std::chrono::steady_clock::now();
  // The suffix is not part of the device's description; the name has to find the microphone all
  // the same.
  auto opened = service.open_dictation_capture(service.start_dictation_capture(mic.description() + " (Input)", true));
  ASSERT_TRUE(opened) << opened.error_text();
  const auto live_at = std::chrono::steady_clock::now();
  EXPECT_EQ(buffer_sample_rate(*opened->shared()), 48000u);
  EXPECT_TRUE(logged.has("Dictation: first samples after"));
  EXPECT_TRUE(logged.has("Dictation capture started (48000Hz, microphone live,"));

  auto player = test::play("meet_sink", file);
  ASSERT_TRUE(player);
  // The input level follows the speech while it plays.
  EXPECT_TRUE(test::eventually([&] { return service.dictation_level() > 0.01f; }, 10s));
  ASSERT_TRUE(player->wait(20s));
  const std::uint64_t after_play = buffered_sample_count(*opened->shared());
  // 9600 samples are 0.2 s at 48 kHz: recording runs on after the player ends, so that speech
  // still in the server's buffers gets in.
  ASSERT_TRUE(test::eventually([&] { return buffered_sample_count(*opened->shared()) > after_play + 9600; }, 5s));

  auto take = service.stop_dictation_capture(std::move(opened).value());
  const auto stopped_at = std::chrono::steady_clock::now();
  const double open_for = std::chrono::duration<double>(stopped_at - t0).count();
  const double live_for = std::chrono::duration<double>(stopped_at - live_at).count();
  ASSERT_TRUE(take) << take.error_text();
  EXPECT_EQ(take->sample_rate, 48000u);
  EXPECT_FALSE(take->interrupted);
  EXPECT_EQ(take->preroll_samples, 0u);
  // Every block the device delivered is in the take: no more audio than the capture's life, and
  // at least what arrived while it was live, less the server's latency.
  const double seconds = static_cast<double>(take->samples.size()) / 48000.0;
  EXPECT_LE(seconds, open_for);
  EXPECT_GT(seconds, live_for - 0.35);
  EXPECT_TRUE(logged.has("Dictation microphone signal: peak="));

  auto at_16k = resample_dictation_audio(take->samples, take->sample_rate);
  ASSERT_TRUE(at_16k) << at_16k.error_text();
  // 48000 / 16000 = 3, so three input samples make one output sample, rounded down.
  EXPECT_EQ(at_16k->size(), take->samples.size() / 3);
  auto [got_onset, got_end] = test::loud_span(test::envelope(*at_16k, 16000), 0.02f);
  ASSERT_GE(got_onset, 0) << "no speech in the take";
  // Only the span's length is compared, since playback began at an unknown point of the take. Two
  // envelope steps of difference are allowed.
  EXPECT_NEAR(got_end - got_onset, end - onset, 2) << "speech span stretched or cut";
}

TEST(DictationMicrophone, a_microphone_that_never_delivers_gives_the_no_audio_error_within_the_open_wait) {
  OwnMicrophone mic("mic_feed.monitor");
  // Suspended before the capture starts, so the device is found but not one block arrives.
  mic.suspend(true);
  rt::VirtualClock clock;
  DictationCaptureService service(audio::make_pulse_host(), clock);
  const auto start = clock.now();
  auto capture = service.start_dictation_capture(mic.description(), true);
  // The open blocks on the virtual clock, so it runs on its own thread while this one moves time.
  // The 60 steps of 100 ms below reach 6 s, past the longest wait.
  auto opening = std::async(std::launch::async, [&] { return service.open_dictation_capture(std::move(capture)); });
  // The capture thread polls every 5 ms and the opener waits up to 5 s: both sleep on the clock.
  ASSERT_TRUE(drive(clock, 100ms, 60, 2, [&] { return opening.wait_for(0s) == std::future_status::ready; }));
  auto opened = opening.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error_text(), std::string("Failed to open microphone: ") + kNoAudioArriving);
  // Virtual time, so the bounds don't depend on how fast the machine runs.
  const auto waited = clock.now() - start;
  EXPECT_GT(waited, 2500ms);
  EXPECT_LT(waited, 5s);
}

TEST(DictationMicrophone, a_stalled_microphone_is_reopened_and_the_take_is_marked_interrupted) {
  CaptureLogLines logged;
  OwnMicrophone mic("mic_feed.monitor");
  rt::VirtualClock clock;
  DictationCaptureService service(audio::make_pulse_host(), clock);
  auto capture = service.start_dictation_capture(mic.description(), true);
  // Fetched now because `capture` is moved away on the other thread; the buffer is watched through
  // this from here on.
  auto shared = capture.shared();
  auto opening = std::async(std::launch::async, [&] { return service.open_dictation_capture(std::move(capture)); });
  // Audio arrives in real time while the virtual clock stands still, so the open's time limit
  // can't run out before the first samples.
  ASSERT_TRUE(test::eventually([&] { return buffered_sample_count(*shared) > 0; }, 10s));
  ASSERT_TRUE(drive(clock, 5ms, 200, 2, [&] { return opening.wait_for(0s) == std::future_status::ready; }));
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error_text();

  // The device goes silent: more than 1.5 s (virtual) without a block means a reopen.
  mic.suspend(true);
  // One sleeper is expected from here on: the opener has returned and just the capture thread
  // still waits on the clock.
  ASSERT_TRUE(drive(clock, 100ms, 200, 1, [&] { return logged.has("Dictation: microphone stopped delivering; reopening"); }));
  mic.suspend(false);
  ASSERT_TRUE(drive(clock, 100ms, 200, 1, [&] { return shared->reopen_count.load() >= 1; }));
  const std::uint64_t before = buffered_sample_count(*shared);
  // 3200 samples are 0.2 s at 16 kHz, enough to show that the new stream keeps delivering.
  ASSERT_TRUE(test::eventually([&] { return buffered_sample_count(*shared) > before + 3200; }, 10s))
      << "no audio after the reopen";
  EXPECT_TRUE(DictationCaptureService::is_capture_thread_running(*opened));

  // Stopped from another thread, because virtual time has to keep moving until the stop returns.
  auto stopping = std::async(std::launch::async, [&] { return service.stop_dictation_capture(std::move(opened).value()); });
  ASSERT_TRUE(drive(clock, 50ms, 100, 1, [&] { return stopping.wait_for(0s) == std::future_status::ready; }));
  auto take = stopping.get();
  ASSERT_TRUE(take) << take.error_text();
  EXPECT_TRUE(take->interrupted);
  EXPECT_EQ(take->sample_rate, 16000u);
  // Audio from before the reopen is kept: the take is longer than the buffer was at that point.
  EXPECT_GT(take->samples.size(), before);
}

TEST(DictationMicrophone, an_unplugged_microphone_is_replaced_by_the_default_one) {
  CaptureLogLines logged;
  auto mic = std::make_unique<OwnMicrophone>("mic_feed.monitor");
  const std::string name = mic->description();
  DictationCaptureService service(audio::make_pulse_host());
  auto opened = service.open_dictation_capture(service.start_dictation_capture(name, true));
  ASSERT_TRUE(opened) << opened.error_text();
  auto shared = opened->shared();

  mic->unplug();
  ASSERT_TRUE(test::eventually([&] { return shared->reopen_count.load() >= 1; }, 10s));
  EXPECT_TRUE(logged.has("Dictation stream error: "));
  // The reopen asks for the chosen microphone first and falls back to the default when it is gone.
  EXPECT_TRUE(logged.has("Dictation: preferred microphone '" + name + "' is unavailable"));
  const std::uint64_t before = buffered_sample_count(*shared);
  ASSERT_TRUE(test::eventually([&] { return buffered_sample_count(*shared) > before + 3200; }, 10s));

  auto take = service.stop_dictation_capture(std::move(opened).value());
  ASSERT_TRUE(take) << take.error_text();
  EXPECT_TRUE(take->interrupted);
}

TEST(DictationMicrophone, a_held_microphone_keeps_450_ms_that_start_the_take) {
  DictationCaptureService service(audio::make_pulse_host());
  // `false` opens the microphone without recording, so the buffer keeps just the latest audio.
  auto opened = service.open_dictation_capture(service.start_dictation_capture(std::nullopt, false));
  ASSERT_TRUE(opened) << opened.error_text();
  auto shared = opened->shared();
  ASSERT_EQ(buffer_sample_rate(*shared), 16000u);  // the default microphone, VirtualMic
  // Held for more than a second of deliveries, it never holds more than 450 ms.
  const std::uint64_t first_delivery = shared->last_delivery_ms.load();
  std::uint64_t most = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        // Taken at every poll, so a buffer that outgrew the limit for a moment and was trimmed
        // later is likely to be noticed.
        most = std::max(most, buffered_sample_count(*shared));
        return shared->last_delivery_ms.load() > first_delivery + 1000;
      },
      10s));
  // 0.45 s * 16000 Hz = 7200 samples. After more than a second the buffer is full, so the next
  // check expects exactly that number.
  EXPECT_LE(most, 7200u);
  EXPECT_EQ(buffered_sample_count(*shared), 7200u);

  // From here on the buffer grows instead of dropping old audio, and the samples already held are
  // counted as preroll.
  DictationCaptureService::start_capture_recording(*opened);
  EXPECT_EQ(opened->preroll_samples, 7200u);
  ASSERT_TRUE(test::eventually([&] { return buffered_sample_count(*shared) > 7200 + 8000; }, 10s));
  auto take = service.stop_dictation_capture(std::move(opened).value());
  ASSERT_TRUE(take) << take.error_text();
  EXPECT_EQ(take->preroll_samples, 7200u);
  // 7200 held samples plus more than 8000 new ones (0.5 s) exceed 15200, so the preroll was kept
  // and not replaced.
  EXPECT_GT(take->samples.size(), 15200u);
  EXPECT_FALSE(take->interrupted);
}

}  // namespace
}  // namespace vl::dictation
