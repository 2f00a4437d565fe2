#pragma once
// The dictation microphone: one capture thread per take opens the chosen input device, keeps a
// growing mono buffer that readers copy from while the user speaks, reopens the device when it
// stops delivering, and hands over the whole take when dictation ends. A capture is either held
// ready (only the newest 450 ms kept) or recording (up to 1,800 s).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::audio {
class AudioHost;
}

namespace vl::dictation {

inline constexpr std::uint64_t kDictationMaxSeconds = 1800;
inline constexpr std::uint64_t kDictationPrerollMs = 450;

inline constexpr const char* kNoAudioArriving =
    "No audio is arriving from this microphone. Check its connection or choose another microphone in settings.";

// The root mean square of the newest block any dictation capture appended (the overlay's input
// level). Never reset. Safe from any thread.
class DictationLevel {
 public:
  float get() const { return value_.load(std::memory_order_relaxed); }
  void set(float v) { value_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<float> value_{0.0f};
};

// The buffer one capture fills, shared by its handle, its thread, the stream callbacks and any
// reader. The samples mutex and the rate mutex are never held together.
struct DictationCaptureShared {
  DictationCaptureShared(rt::Clock::TimePoint base_time, bool recording_mode, std::shared_ptr<DictationLevel> level_out)
      : base(base_time), level(std::move(level_out)), recording(recording_mode) {}

  const rt::Clock::TimePoint base;  // last_delivery_ms counts from here
  const std::shared_ptr<DictationLevel> level;

  std::mutex samples_mutex;
  std::vector<float> samples;  // mono at buffer_rate

  std::mutex rate_mutex;
  std::optional<std::uint32_t> buffer_rate;  // the first opened device's rate, never changed after

  std::atomic<std::uint64_t> last_delivery_ms{0};
  std::atomic<std::uint32_t> reopen_count{0};
  std::atomic<bool> recording;
  std::atomic<bool> stream_failed{false};
};

// The capture thread's one message to the opener: the buffer rate once samples flow, or the
// reason the microphone could not be opened.
using CaptureOpenReport = Result<std::uint32_t>;

// A finished take.
struct CapturedDictation {
  std::vector<float> samples;  // mono at sample_rate
  std::uint64_t preroll_samples = 0;
  std::uint32_t sample_rate = 0;
  bool interrupted = false;  // the device was reopened during the take
};

// Signalled once by the capture thread as its last act.
class CaptureThreadEnd {
 public:
  void signal();
  bool ended() const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
};

// The handle of one running capture; move-only. Dropping a handle that was not stopped releases
// the capture: its thread is asked to end and the buffered audio goes with the last reference.
class DictationCapture {
 public:
  DictationCapture(DictationCapture&& other) noexcept;
  DictationCapture& operator=(DictationCapture&& other) noexcept;
  ~DictationCapture();

  // When the capture started; open_dictation_capture moves it back by the audio buffered so far.
  rt::Clock::TimePoint started_at;
  // Samples already buffered when a held capture was switched to recording mode.
  std::uint64_t preroll_samples = 0;

  const std::shared_ptr<DictationCaptureShared>& shared() const { return shared_; }

 private:
  friend class DictationCaptureService;
  DictationCapture() = default;
  void release();

  std::shared_ptr<rt::Channel<CaptureOpenReport>> open_report_;  // null once taken
  std::optional<rt::CancelToken> stop_;
  std::shared_ptr<DictationCaptureShared> shared_;
  std::shared_ptr<CaptureThreadEnd> thread_;
};

// Opens and runs dictation captures on threads it owns. The composition root builds one; its
// shutdown() ends every capture thread. Safe from any thread.
class DictationCaptureService {
 public:
  explicit DictationCaptureService(std::shared_ptr<audio::AudioHost> host, rt::Clock& clock = rt::default_clock());
  // shutdown().
  ~DictationCaptureService();
  DictationCaptureService(const DictationCaptureService&) = delete;
  DictationCaptureService& operator=(const DictationCaptureService&) = delete;

  // Starts a capture on `preferred_mic` (the device list's name, " (input)" suffix allowed; none
  // for the system default) and returns at once; the thread opens the device.
  DictationCapture start_dictation_capture(std::optional<std::string> preferred_mic, bool recording);
  // Waits at most 5 s for the capture to deliver. Errors (the capture is then released):
  // "Timed out opening the microphone", "Failed to open microphone: {}". A capture already
  // opened comes back unchanged. Blocking: run it on the blocking pool.
  Result<DictationCapture> open_dictation_capture(DictationCapture capture);
  // Switches a held-ready capture to recording; what it holds (at most 450 ms) starts the take.
  static void start_capture_recording(DictationCapture& capture);
  // Waits 250 ms, ends the thread and returns the whole buffer. Fails with "capture never
  // reported a sample rate" when no device ever opened. Blocking: run it on the blocking pool.
  Result<CapturedDictation> stop_dictation_capture(DictationCapture capture);
  static bool is_capture_thread_running(const DictationCapture& capture);

  // The input level the captures publish.
  float dictation_level() const { return level_->get(); }
  const std::shared_ptr<DictationLevel>& level() const { return level_; }
  rt::Clock& clock() const { return clock_; }

  // Ends every capture thread and joins them; later captures fail to open. Idempotent.
  void shutdown();

 private:
  std::shared_ptr<audio::AudioHost> host_;
  rt::Clock& clock_;
  std::shared_ptr<DictationLevel> level_;
  rt::ThreadGroup threads_;
};

// Reading a capture's buffer while it grows.
std::uint64_t buffered_sample_count(DictationCaptureShared& shared);
// Samples [from, to), both first limited to the current length.
std::vector<float> copy_buffered_samples(DictationCaptureShared& shared, std::uint64_t from, std::uint64_t to);
std::optional<std::uint32_t> buffer_sample_rate(DictationCaptureShared& shared);

// The samples at 16 kHz, of length n × 16000 / rate. Errors: "The microphone reported an invalid
// sample rate", the resampler's text, "Microphone audio could not be fully resampled. Please try
// again."
Result<std::vector<float>> resample_dictation_audio(std::span<const float> samples, std::uint32_t rate);

// One block's work of the data callback: mono mix, rate matching, level, append or trim. Exposed
// for the ceiling and rate rules, which a real device would take half an hour to reach.
struct DictationStreamFormat {
  std::uint64_t max_samples = 0;      // buffer_rate × 1800
  std::uint64_t preroll_samples = 0;  // buffer_rate × 450 / 1000
  std::uint32_t device_rate = 0;
  std::uint32_t buffer_rate = 0;
  std::uint16_t channels = 0;
};
DictationStreamFormat dictation_stream_format(std::uint32_t device_rate, std::uint32_t buffer_rate,
                                              std::uint16_t channels);
void append_dictation_samples(DictationCaptureShared& shared, const DictationStreamFormat& format,
                              std::span<const float> interleaved, rt::Clock& clock);
// Linear stretch of one mono block from device_rate to buffer_rate, without state between blocks.
std::vector<float> stretch_to_buffer_rate(std::span<const float> mono, std::uint32_t device_rate,
                                          std::uint32_t buffer_rate);

}  // namespace vl::dictation
