/*
 * Records speech on a background thread per capture. The thread opens a stream whose callback
 * converts each block to mono at a fixed rate and appends it to DictationCaptureShared, while the
 * thread itself watches delivery times and reopens the device after an error or a long gap.
 * Samples and rate each have their own mutex; the mode, the failure flag and the counters are
 * atomics. A caller starts a capture, waits for its report through open_dictation_capture, may
 * switch it from held to recording, and stops it, which ends the thread before taking the samples.
 * Resampling to 16 kHz is a separate step on the finished take.
 */
#include "dictation/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/devices/host.hpp"
#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/resampler.hpp"
#include "support/log.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "app_lib::dictation::capture";
constexpr std::string_view kInputSuffix = " (input)";

constexpr auto kFirstSamplesPoll = 5ms;
constexpr auto kFirstSamplesLimit = 2500ms;
constexpr auto kWatchPoll = 20ms;
constexpr std::uint64_t kStallMs = 1500;
constexpr auto kReopenRetry = 250ms;
// Twice kFirstSamplesLimit, so a silent microphone is reported by the capture thread before the
// opener gives up, as long as opening the device itself takes less than about 2.5 s.
constexpr auto kOpenWait = 5s;
constexpr auto kStopSettle = 250ms;

// Clamps to 0 when now is not after base, since a negative count cast to unsigned would become an
// enormous time.
std::uint64_t ms_since(rt::Clock::TimePoint base, rt::Clock::TimePoint now) {
  if (now <= base) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - base).count());
}

// Ignores case for ASCII letters, so "USB Mic (Input)" matches. The length test must come first,
// or the subtraction for substr would wrap.
bool ends_with_input_suffix(std::string_view name) {
  if (name.size() < kInputSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kInputSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(tail[i]) != kInputSuffix[i]) return false;
  }
  return true;
}

// The name comparison is exact and the first match wins among devices of the same name. A failed
// device listing is returned as an error, while a name that is not found falls back to the default
// device.
Result<audio::HostDevice> choose_device(audio::AudioHost& host, const std::optional<std::string>& preferred) {
  if (preferred) {
    std::string_view wanted = *preferred;
    if (ends_with_input_suffix(wanted)) wanted.remove_suffix(kInputSuffix.size());
    auto devices = host.input_devices();
    if (!devices) return devices.error();
    for (const auto& device : *devices) {
      auto configs = host.supported_input_configs(device);
      // A device that offers no input configuration is passed over even if its name matches.
      if (!configs || configs->empty()) continue;
      auto name = host.device_name(device);
      if (name && *name == wanted) return device;
    }
    log::warn(kTarget, "Dictation: preferred microphone '{}' is unavailable; falling back to the system default",
              wanted);
  }
  auto device = host.default_input_device();
  if (!device) return fail("no default input device");
  return *device;
}

// Maps 16-bit samples to about -1..1. With offset 0, 16384 becomes 0.5; with offset 32768,
// unsigned 0 becomes -1 and 32768 becomes 0. The memcpy avoids assuming that the byte block is
// aligned for T, and trailing bytes too few for a whole sample are ignored.
template <typename T>
void widen(std::span<const std::byte> block, float offset, std::vector<float>& out) {
  const std::size_t n = block.size() / sizeof(T);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, block.data() + i * sizeof(T), sizeof(T));
    out[i] = (static_cast<float>(v) - offset) * (1.0f / 32768.0f);
  }
}

// buffer_rate is the rate of the shared buffer, which can differ from the device's own rate after
// a reopen.
struct OpenedStream {
  std::unique_ptr<audio::HostStream> stream;
  std::uint32_t buffer_rate = 0;
};

// Leaves the pointer null and accepts a null one, so the final close in watch_dictation_microphone
// is harmless when a stop arrives between a close and a successful reopen.
void close_stream(std::unique_ptr<audio::HostStream>& stream) {
  if (!stream) return;
  (void)stream->pause();
  stream.reset();  // waits until no callback runs
}

// Opens the device and starts one input stream feeding `shared`.
Result<OpenedStream> run_dictation_capture(audio::AudioHost& host, const std::optional<std::string>& preferred,
                                           const std::shared_ptr<DictationCaptureShared>& shared, rt::Clock& clock) {
  auto device = choose_device(host, preferred);
  if (!device) return device.error();
  auto config = host.default_input_config(*device);
  if (!config) return config.error();
  std::uint32_t buffer_rate = 0;
  {
    // The first open fixes the rate for the whole capture. If a 44,100 Hz device later replaces a
    // 48,000 Hz one, its blocks are stretched to 48,000 Hz, so samples already buffered and
    // positions held by readers keep their meaning.
    std::lock_guard lock(shared->rate_mutex);
    if (!shared->buffer_rate) shared->buffer_rate = config->sample_rate;
    buffer_rate = *shared->buffer_rate;
  }
  auto name = host.device_name(*device);
  const audio::SampleFormat sample_format = config->sample_format;
  log::info(kTarget, "Dictation input: '{}' {}Hz {}ch {}", name ? *name : std::string("unknown"), config->sample_rate,
            config->channels, audio::sample_format_name(sample_format));
  // Refusing other formats here is what lets the callback's default case treat its bytes as float.
  if (sample_format != audio::SampleFormat::I16 && sample_format != audio::SampleFormat::U16 &&
      sample_format != audio::SampleFormat::F32)
    return fail(fmt::format("unsupported sample format: {}", audio::sample_format_name(sample_format)));

  const DictationStreamFormat format = dictation_stream_format(config->sample_rate, buffer_rate, config->channels);
  audio::StreamConfig open = *config;
  open.min_buffer_frames.reset();
  open.max_buffer_frames.reset();
  // The callback owns a reference to shared, so the buffer outlives a dropped handle. The clock is
  // held by reference and must outlive the stream. scratch belongs to the callback and keeps its
  // capacity from block to block, which limits allocation.
  auto on_data = [shared, format, sample_format, &clock,
                  scratch = std::vector<float>()](std::span<const std::byte> block) mutable {
    switch (sample_format) {
      case audio::SampleFormat::I16: widen<std::int16_t>(block, 0.0f, scratch); break;
      case audio::SampleFormat::U16: widen<std::uint16_t>(block, 32768.0f, scratch); break;
      default: {
        scratch.resize(block.size() / sizeof(float));
        if (!scratch.empty()) std::memcpy(scratch.data(), block.data(), scratch.size() * sizeof(float));
        break;
      }
    }
    append_dictation_samples(*shared, format, scratch, clock);
  };
  auto on_error = [shared](const std::string& error) {
    log::error(kTarget, "Dictation stream error: {}", error);
    // The callback just raises a flag. Closing a stream waits for its callbacks, so that work is
    // left to the capture thread.
    shared->stream_failed.store(true);
  };
  auto stream = host.build_input_stream(*device, open, std::move(on_data), std::move(on_error));
  if (!stream) return stream.error();
  if (auto played = (*stream)->play(); !played) return played.error();
  return OpenedStream{std::move(stream).value(), buffer_rate};
}

// The capture thread: open, wait for the first samples, then watch the device until stopped.
void watch_dictation_microphone(audio::AudioHost& host, rt::Clock& clock, std::optional<std::string> preferred,
                                std::shared_ptr<DictationCaptureShared> shared, rt::CancelToken stop,
                                std::shared_ptr<rt::Channel<CaptureOpenReport>> report) {
  auto opened = run_dictation_capture(host, preferred, shared, clock);
  if (!opened) {
    // A failed first open is final; retrying applies only to a capture that has already delivered
    // samples.
    report->send(opened.error());
    return;
  }
  std::unique_ptr<audio::HostStream> stream = std::move(opened->stream);
  const std::uint32_t rate = opened->buffer_rate;
  const rt::Clock::TimePoint opened_at = clock.now();
  for (;;) {
    if (stop.is_cancelled()) {
      close_stream(stream);
      return;
    }
    // Samples are tested before the time limit, so audio that arrives right at the limit still
    // counts as a successful open.
    if (buffered_sample_count(*shared) > 0) {
      log::debug(kTarget, "Dictation: first samples after {}ms", ms_since(opened_at, clock.now()));
      shared->last_delivery_ms.store(ms_since(shared->base, clock.now()));
      report->send(CaptureOpenReport(rate));
      break;
    }
    if (clock.now() - opened_at > kFirstSamplesLimit) {
      // Reporting before closing spares the opener the time the stream takes to shut down.
      report->send(fail(kNoAudioArriving));
      close_stream(stream);
      return;
    }
    clock.sleep_for(kFirstSamplesPoll, &stop);
  }

  while (!stop.is_cancelled()) {
    if (!clock.sleep_for(kWatchPoll, &stop)) break;
    // Reading and clearing in one exchange keeps an error raised between the two from being lost.
    const bool failed = shared->stream_failed.exchange(false);
    const std::uint64_t now_ms = ms_since(shared->base, clock.now());
    const std::uint64_t last = shared->last_delivery_ms.load();
    // The callback may store a newer time after now_ms was taken. With now_ms 5000 and last 5003,
    // a plain subtraction would wrap and look like a huge stall; this gives 0.
    const std::uint64_t quiet = now_ms > last ? now_ms - last : 0;
    // A reported error reopens at once, while silence must exceed the limit: 1500 ms is tolerated,
    // 1501 ms is not.
    if (!failed && quiet <= kStallMs) continue;

    log::warn(kTarget, "Dictation: microphone stopped delivering; reopening");
    close_stream(stream);
    // Only the stream just dropped could have flagged a failure so far.
    shared->stream_failed.store(false);
    // Retries without a limit until stopped. Each attempt chooses the device afresh, so if the
    // preferred microphone has gone, the system default can take over, and the preferred one is
    // picked again if a later reopen finds it.
    while (!stop.is_cancelled()) {
      auto again = run_dictation_capture(host, preferred, shared, clock);
      if (again) {
        stream = std::move(again->stream);
        shared->reopen_count.fetch_add(1);
        // Restarts the stall timer, giving the new stream a full 1500 ms to deliver; with the old
        // time still in place the next poll could close it again.
        shared->last_delivery_ms.store(ms_since(shared->base, clock.now()));
        break;
      }
      log::debug(kTarget, "Dictation: reopen failed: {}", again.error_text());
      clock.sleep_for(kReopenRetry, &stop);
    }
  }
  close_stream(stream);
  log::debug(kTarget, "Dictation capture stream closed");
}

}  // namespace

void CaptureThreadEnd::signal() {
  {
    // The flag changes under the mutex so that a waiter cannot miss the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool CaptureThreadEnd::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void CaptureThreadEnd::wait() const {
  std::unique_lock lock(mutex_);
  // The predicate makes this return immediately when the thread has already ended, and ignores
  // spurious wake-ups.
  cv_.wait(lock, [this] { return ended_; });
}

DictationCapture::DictationCapture(DictationCapture&& other) noexcept { *this = std::move(other); }

DictationCapture& DictationCapture::operator=(DictationCapture&& other) noexcept {
  if (this != &other) {
    // The capture this handle held before is cancelled first; otherwise its thread would go on
    // recording with no handle left to stop it.
    release();
    started_at = other.started_at;
    preroll_samples = other.preroll_samples;
    open_report_ = std::move(other.open_report_);
    stop_ = std::move(other.stop_);
    // A moved-from std::optional still holds a value, so without this reset the source's
    // destructor would call cancel on a moved-from token.
    other.stop_.reset();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

DictationCapture::~DictationCapture() { release(); }

// Asks the thread to end but does not wait for it. The thread holds its own references to the
// shared buffer and the end signal, so both stay valid until it is done.
void DictationCapture::release() {
  if (stop_) stop_->cancel();
  stop_.reset();
}

DictationCaptureService::DictationCaptureService(std::shared_ptr<audio::AudioHost> host, rt::Clock& clock)
    : host_(std::move(host)), clock_(clock), level_(std::make_shared<DictationLevel>()) {}

DictationCaptureService::~DictationCaptureService() { shutdown(); }

void DictationCaptureService::shutdown() { threads_.stop(); }

DictationCapture DictationCaptureService::start_dictation_capture(std::optional<std::string> preferred_mic,
                                                                  bool recording) {
  DictationCapture capture;
  capture.shared_ = std::make_shared<DictationCaptureShared>(clock_.now(), recording, level_);
  capture.open_report_ = std::make_shared<rt::Channel<CaptureOpenReport>>();
  capture.stop_ = rt::CancelToken();
  capture.thread_ = std::make_shared<CaptureThreadEnd>();
  const bool started = threads_.start(
      [host = host_, &clock = clock_, preferred = std::move(preferred_mic), shared = capture.shared_,
       stop = *capture.stop_, report = capture.open_report_, end = capture.thread_](std::stop_token token) mutable {
        // Links the service's shutdown to this capture's token, so the watch loop has one thing to
        // check whether the handle or the service ends it. If the stop was requested before this
        // line, the callback runs right here.
        std::stop_callback on_stop(token, [stop] { stop.cancel(); });
        if (host) {
          watch_dictation_microphone(*host, clock, std::move(preferred), shared, stop, report);
        } else {
          report->send(fail(audio::kNoAudioHost));
        }
        report->close();
        // Comes after the watch function has closed its stream, so whoever waits on this signal
        // knows that no callback will append again.
        end->signal();
      });
  // No thread will run, so its closing steps are done here; without the signal,
  // stop_dictation_capture would wait forever.
  if (!started) {
    capture.open_report_->close();
    capture.thread_->signal();
  }
  capture.started_at = clock_.now();
  return capture;
}

Result<DictationCapture> DictationCaptureService::open_dictation_capture(DictationCapture capture) {
  // Taking the channel out marks the handle as opened, which is how a second call knows to return
  // the capture as it is.
  auto report = std::exchange(capture.open_report_, nullptr);
  if (!report) return capture;
  auto got = report->receive_for(kOpenWait, clock_);
  if (!got) return fail("Timed out opening the microphone");  // the capture is released here
  const CaptureOpenReport& opened = *got.value;
  if (!opened) return fail(fmt::format("Failed to open microphone: {}", opened.error_text()));
  const std::uint32_t rate = *opened;
  const std::uint64_t buffered = buffered_sample_count(*capture.shared_);
  const float seconds = static_cast<float>(buffered) / static_cast<float>(rate);
  // Backdates the start to cover audio that arrived before this call returned: 4,800 samples at
  // 48,000 Hz move it back 0.1 s. stop_dictation_capture measures microphone time from here.
  capture.started_at = clock_.now() - std::chrono::duration_cast<rt::Clock::Duration>(
                                          std::chrono::duration<float>(seconds));
  log::info(kTarget, "🎙️ Dictation capture started ({}Hz, microphone live, {}ms buffered)", rate,
            buffered * 1000 / rate);
  return capture;
}

void DictationCaptureService::start_capture_recording(DictationCapture& capture) {
  if (!capture.shared_) return;
  {
    std::lock_guard lock(capture.shared_->samples_mutex);
    // Remembers where the held audio ends, so the finished take can tell it apart from what was
    // recorded after the switch.
    capture.preroll_samples = capture.shared_->samples.size();
  }
  // Reopening while held does not interrupt the take, so the count behind the interrupted flag
  // starts again at zero.
  capture.shared_->reopen_count.store(0);
  capture.shared_->recording.store(true);
}

bool DictationCaptureService::is_capture_thread_running(const DictationCapture& capture) {
  // A moved-from handle has no thread_ and counts as not running.
  return capture.thread_ && !capture.thread_->ended();
}

Result<CapturedDictation> DictationCaptureService::stop_dictation_capture(DictationCapture capture) {
  if (!capture.shared_) return fail("capture never reported a sample rate");
  // The stream is still live during this pause, so audio on its way from the device is appended
  // before the cancel.
  clock_.sleep_for(kStopSettle);
  if (capture.stop_) capture.stop_->cancel();
  // Must come before the samples are taken, because the callback may append until the thread has
  // closed the stream.
  if (capture.thread_) capture.thread_->wait();
  const float wall = std::chrono::duration<float>(clock_.now() - capture.started_at).count();

  DictationCaptureShared& shared = *capture.shared_;
  std::vector<float> samples;
  {
    std::lock_guard lock(shared.samples_mutex);
    // Moves the take out without copying and leaves the shared buffer empty, so a reader still
    // holding it then sees zero samples.
    samples = std::exchange(shared.samples, {});
  }
  std::optional<std::uint32_t> rate;
  {
    std::lock_guard lock(shared.rate_mutex);
    rate = shared.buffer_rate;
  }
  if (!rate) return fail("capture never reported a sample rate");
  const bool interrupted = shared.reopen_count.load() != 0;
  // An empty take skips the statistics, which divide by the sample count, and is still returned as
  // a success.
  if (!samples.empty()) {
    const float audio_seconds = static_cast<float>(samples.size()) / static_cast<float>(*rate);
    float peak = 0.0f;
    // Summed in double because a full take at 48,000 Hz has 86,400,000 samples, and a float total
    // would grow too coarse to register small squares.
    double squares = 0.0;
    for (float s : samples) {
      peak = std::max(peak, std::abs(s));
      squares += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(squares / static_cast<double>(samples.size()));
    log::info(kTarget, "Dictation microphone signal: peak={:.5f}, rms={:.5f}", peak, rms);
    // Tolerates a small shortfall: 9.8 s of audio in 10 s of open microphone passes, 9.5 s logs
    // the warning.
    if (wall - audio_seconds > 0.35f)
      log::warn(kTarget, "⚠️ Dictation captured {:.2f}s but the microphone was open {:.2f}s — {:.2f}s of audio never arrived",
                audio_seconds, wall, wall - audio_seconds);
    log::info(kTarget, "🎙️ Dictation captured {:.2f}s ({:.2f}s of microphone time, {} samples at {}Hz, interrupted: {})",
              audio_seconds, wall, samples.size(), *rate, interrupted);
  }
  return CapturedDictation{std::move(samples), capture.preroll_samples, *rate, interrupted};
}

std::uint64_t buffered_sample_count(DictationCaptureShared& shared) {
  std::lock_guard lock(shared.samples_mutex);
  return shared.samples.size();
}

// Copies under the lock because an append may reallocate the vector. With 100 samples buffered,
// the range 90 to 150 gives the last 10, and a reversed or out-of-range request gives an empty
// vector.
std::vector<float> copy_buffered_samples(DictationCaptureShared& shared, std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(shared.samples_mutex);
  const std::uint64_t n = shared.samples.size();
  from = std::min(from, n);
  to = std::min(to, n);
  if (from >= to) return {};
  return std::vector<float>(shared.samples.begin() + static_cast<std::ptrdiff_t>(from),
                            shared.samples.begin() + static_cast<std::ptrdiff_t>(to));
}

std::optional<std::uint32_t> buffer_sample_rate(DictationCaptureShared& shared) {
  std::lock_guard lock(shared.rate_mutex);
  return shared.buffer_rate;
}

// Turns the time limits into sample counts at the buffer's rate, not the device's, since trimming
// happens after stretching. At 48,000 Hz the limits are 86,400,000 and 21,600 samples.
DictationStreamFormat dictation_stream_format(std::uint32_t device_rate, std::uint32_t buffer_rate,
                                              std::uint16_t channels) {
  DictationStreamFormat f;
  f.max_samples = static_cast<std::uint64_t>(buffer_rate) * kDictationMaxSeconds;
  f.preroll_samples = static_cast<std::uint64_t>(buffer_rate) * kDictationPrerollMs / 1000;
  f.device_rate = device_rate;
  f.buffer_rate = buffer_rate;
  f.channels = channels;
  return f;
}

// The output length is rounded down: 441 samples from 44,100 to 48,000 Hz give 480. The step is
// then 0.91875, so output 1 lies between inputs 0 and 1, while output 479 falls at 440.08, past
// the last input, and the clamps make it repeat sample 440.
std::vector<float> stretch_to_buffer_rate(std::span<const float> mono, std::uint32_t device_rate,
                                          std::uint32_t buffer_rate) {
  const std::uint64_t n = mono.size();
  if (n == 0 || device_rate == 0) return {};
  const std::uint64_t count = n * buffer_rate / device_rate;
  std::vector<float> out(count);
  const double step = static_cast<double>(device_rate) / static_cast<double>(buffer_rate);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double p = static_cast<double>(i) * step;
    const auto k = std::min(static_cast<std::uint64_t>(p), n - 1);
    const std::uint64_t k1 = std::min(k + 1, n - 1);
    out[i] = mono[k] + (mono[k1] - mono[k]) * static_cast<float>(p - static_cast<double>(k));
  }
  return out;
}

void append_dictation_samples(DictationCaptureShared& shared, const DictationStreamFormat& format,
                              std::span<const float> interleaved, rt::Clock& clock) {
  std::vector<float> block = format.channels > 1 ? audio::convert_to_mono(interleaved, format.channels)
                                                 : std::vector<float>(interleaved.begin(), interleaved.end());
  if (format.device_rate != format.buffer_rate && !block.empty())
    block = stretch_to_buffer_rate(block, format.device_rate, format.buffer_rate);
  double squares = 0.0;
  for (float s : block) squares += static_cast<double>(s) * s;
  // Published in both modes and before the ceiling check, so the meter keeps moving while a
  // capture is held or full. Dividing by at least 1 makes an empty block read as 0 instead of NaN.
  if (shared.level)
    shared.level->set(static_cast<float>(std::sqrt(squares / static_cast<double>(std::max<std::size_t>(block.size(), 1)))));
  // Stored even if the block is later discarded at the ceiling; otherwise the watcher would take a
  // full buffer for a stalled microphone and keep reopening it.
  shared.last_delivery_ms.store(ms_since(shared.base, clock.now()));

  std::lock_guard lock(shared.samples_mutex);
  auto& samples = shared.samples;
  if (shared.recording.load()) {
    // Once the buffer is full, further blocks are dropped silently; the warning below belongs to
    // the block that crosses the ceiling. This return also keeps the subtraction for room from
    // wrapping.
    if (samples.size() >= format.max_samples) return;
    const std::uint64_t room = format.max_samples - samples.size();
    if (block.size() <= room) {
      samples.insert(samples.end(), block.begin(), block.end());
    } else {
      log::warn(kTarget, "Dictation hit the {}s ceiling; truncating", kDictationMaxSeconds);
      samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(room));
    }
  } else {
    samples.insert(samples.end(), block.begin(), block.end());
    // Trims from the front so the newest audio stays. At 48,000 Hz, 21,600 held samples plus a
    // block of 480 make 22,080, and the oldest 480 go.
    if (samples.size() > format.preroll_samples)
      samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(format.preroll_samples));
  }
}

Result<std::vector<float>> resample_dictation_audio(std::span<const float> samples, std::uint32_t rate) {
  constexpr std::uint32_t kTargetRate = 16000;
  if (rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
  if (rate == 0) return fail("The microphone reported an invalid sample rate");
  if (samples.empty()) return std::vector<float>{};
  // Computed from the unpadded length and rounded down: 1,000 samples at 44,100 Hz give a target
  // of 362.
  const std::uint64_t target = static_cast<std::uint64_t>(samples.size()) * kTargetRate / rate;
  std::vector<float> padded(samples.begin(), samples.end());
  // A sinc filter draws on samples after the one it computes, so the zeros let the end of the
  // speech come through; the final resize cuts the surplus.
  padded.resize(padded.size() + 2048, 0.0f);
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(rate);
  const audio::ResamplerPreset preset{512, audio::Interpolation::Cubic, "Dictation", "Dictation (sinc_len=512, Cubic)"};
  // Sized for the whole padded take on one channel, which goes through in a single process call.
  auto resampler = audio::SincResampler::create(ratio, 2.0, preset, padded.size(), 1);
  if (!resampler) return resampler.error();
  auto out = resampler->process(padded);
  if (!out) return out.error();
  if (out->size() < target) return fail("Microphone audio could not be fully resampled. Please try again.");
  out->resize(target);
  return std::move(out).value();
}

}  // namespace vl::dictation
