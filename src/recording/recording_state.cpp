/*
 * Holds what the threads of one recording share: its flags, devices, chunk sender, clock times and
 * error counts. Flags and counters are atomic and the other fields have separate mutexes, so a
 * slow chunk send does not hold up a duration query. Chunks pass through send_audio_chunk() to the
 * pipeline until a pause discards them or stop() drops the sender. Errors enter through
 * report_audio_error(), which counts them, stops the recording at a limit and tells the callback.
 * stop() leaves the times and counts readable; cleanup() clears them.
 */
#include "recording/recording_state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::recording_state";

struct ErrorInfo {
  std::string_view name;
  std::string_view message;
  // False means a single report stops the recording; true means it goes on until
  // kMaxRecoverableErrors such reports.
  bool recoverable;
};

// info() uses the enum's numeric value as an unchecked index, so the rows must stay in the order
// of AudioErrorType, and a new kind needs a row and a larger array size.
constexpr std::array<ErrorInfo, 10> kErrors{{
    {"DeviceDisconnected", "Audio device was disconnected", true},
    {"StreamFailed", "Audio stream encountered an error", true},
    {"ProcessingFailed", "Audio processing failed", true},
    {"TranscriptionFailed", "Speech transcription failed", true},
    {"ChannelClosed", "Audio channel was closed unexpectedly", false},
    {"InitializationFailed", "Failed to initialize audio system", false},
    {"ConfigurationError", "Audio configuration error", false},
    {"PermissionDenied", "Microphone permission denied", false},
    {"BufferOverflow", "Audio buffer overflow", true},
    {"SampleRateUnsupported", "Audio sample rate not supported", false},
}};

const ErrorInfo& info(AudioErrorType kind) { return kErrors[static_cast<std::size_t>(kind)]; }

// Keeps the fraction: 1500 ms gives 1.5.
double seconds(rt::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view audio_error_name(AudioErrorType kind) { return info(kind).name; }
std::string_view audio_error_message(AudioErrorType kind) { return info(kind).message; }
bool is_recoverable(AudioErrorType kind) { return info(kind).recoverable; }

// The switch has no default label, so compilers can warn when a stream error kind is added. A
// value without its own case ends as StreamFailed, which is recoverable.
AudioErrorType to_audio_error(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::DeviceDisconnected: return AudioErrorType::DeviceDisconnected;
    case StreamErrorKind::PermissionDenied: return AudioErrorType::PermissionDenied;
    case StreamErrorKind::ChannelClosed: return AudioErrorType::ChannelClosed;
    case StreamErrorKind::StreamFailed: break;
  }
  return AudioErrorType::StreamFailed;
}

std::shared_ptr<RecordingState> RecordingState::create(rt::Clock& clock) {
  return std::make_shared<RecordingState>(clock);
}

RecordingState::RecordingState(rt::Clock& clock) : clock_(clock) {}

void RecordingState::start() {
  is_recording_.store(true);
  {
    std::lock_guard lock(start_time_mutex_);
    start_time_ = clock_.now();
  }
  // Each start gets a full error allowance. The error callback and total_pause_ are left alone
  // here; cleanup() resets those.
  error_count_.store(0);
  recoverable_error_count_.store(0);
  std::lock_guard lock(last_error_mutex_);
  last_error_.reset();
}

// May be called repeatedly, as report_audio_error() can do for one error: a second call finds
// everything already cleared. Each mutex is released before the next is taken, so no lock order
// arises here.
void RecordingState::stop() {
  is_recording_.store(false);
  is_paused_.store(false);
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  {
    std::lock_guard lock(sender_mutex_);
    // From here on send_audio_chunk() fails with "not ready". A send in progress holds the same
    // mutex and finishes first.
    pipeline_sender_.reset();
  }
  {
    std::lock_guard lock(microphone_mutex_);
    microphone_device_.reset();
  }
  {
    std::lock_guard lock(system_mutex_);
    system_device_.reset();
  }
  {
    std::lock_guard lock(disconnected_mutex_);
    disconnected_device_.reset();
  }
  log::info(kTarget, "Recording stopped, device references cleared");
}

Status RecordingState::pause() {
  if (!is_recording_.load()) return fail("Cannot pause when not recording");
  if (is_paused_.load()) return fail("Recording is already paused");
  // The flag goes up before the start time is stored, so a reader can briefly see a pause without
  // a beginning; the duration methods check for that.
  is_paused_.store(true);
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_ = clock_.now();
  }
  log::info(kTarget, "Recording paused");
  return ok();
}

Status RecordingState::resume() {
  if (!is_recording_.load()) return fail("Cannot resume when not recording");
  if (!is_paused_.load()) return fail("Recording is not paused");
  {
    std::lock_guard lock(pause_start_mutex_);
    // Taking the start time out while reading it means that two overlapping calls cannot add the
    // same pause twice. A pause from second 10 to second 14 adds 4 s to the total.
    if (auto began = std::exchange(pause_start_, std::nullopt)) {
      const auto length = clock_.now() - *began;
      {
        std::lock_guard total(total_pause_mutex_);
        total_pause_ += length;
      }
      log::info(kTarget, "Recording resumed after pause of {:.2f}s", seconds(length));
    }
  }
  // Lowered last, so chunks are still discarded until the pause has been added to the total.
  is_paused_.store(false);
  return ok();
}

Status RecordingState::send_audio_chunk(PipelineAudioChunk chunk) {
  // Reports success although the chunk is discarded, so that a pause does not look like a failure
  // to the capture side.
  if (is_paused_.load()) return ok();
  // Held during the send as well, so stop() cannot drop the sender halfway through.
  std::lock_guard lock(sender_mutex_);
  if (!pipeline_sender_) return fail("Audio pipeline not ready - no sender available");
  if (!pipeline_sender_->send(std::move(chunk))) return fail("Failed to send audio chunk");
  return ok();
}

void RecordingState::set_pipeline_sender(ChunkSender sender) {
  std::lock_guard lock(sender_mutex_);
  pipeline_sender_ = std::move(sender);
}

void RecordingState::set_microphone_device(AudioDeviceRef device) {
  std::lock_guard lock(microphone_mutex_);
  microphone_device_ = std::move(device);
}

void RecordingState::set_system_device(AudioDeviceRef device) {
  std::lock_guard lock(system_mutex_);
  system_device_ = std::move(device);
}

AudioDeviceRef RecordingState::get_microphone_device() const {
  std::lock_guard lock(microphone_mutex_);
  return microphone_device_;
}

AudioDeviceRef RecordingState::get_system_device() const {
  std::lock_guard lock(system_mutex_);
  return system_device_;
}

std::optional<DisconnectedDevice> RecordingState::get_disconnected_device() const {
  std::lock_guard lock(disconnected_mutex_);
  return disconnected_device_;
}

void RecordingState::set_disconnected_device(DisconnectedDevice lost) {
  std::lock_guard lock(disconnected_mutex_);
  disconnected_device_ = std::move(lost);
}

void RecordingState::clear_disconnected_device(std::string_view device_type) {
  std::lock_guard lock(disconnected_mutex_);
  // There is one slot for a lost device, so the type is compared: the return of one device must
  // not erase the record of the other.
  if (disconnected_device_ && disconnected_device_->device_type == device_type) disconnected_device_.reset();
}

void RecordingState::stop_reconnection() {
  is_reconnecting_.store(false);
  {
    std::lock_guard lock(disconnected_mutex_);
    disconnected_device_.reset();
  }
  log::info(kTarget, "Stopped reconnection attempt");
}

void RecordingState::set_error_callback(RecordingErrorCallback callback) {
  std::lock_guard lock(callback_mutex_);
  error_callback_ = std::move(callback);
}

// A PermissionDenied report stops the recording at once, so the callback already finds it stopped.
// Recoverable errors do so only when their own count reaches its limit. The total limit is checked
// after the callback, which can then see the full error_count() while is_recording() is still
// true.
void RecordingState::report_audio_error(AudioErrorType kind) {
  const std::uint32_t n = error_count_.fetch_add(1) + 1;
  if (is_recoverable(kind)) {
    const std::uint32_t r = recoverable_error_count_.fetch_add(1) + 1;
    log::warn(kTarget, "Recoverable audio error ({}): {}", r, audio_error_name(kind));
    if (r >= kMaxRecoverableErrors) {
      log::error(kTarget, "Too many recoverable errors ({}), stopping recording", r);
      stop();
    }
  } else {
    log::error(kTarget, "Non-recoverable audio error: {}", audio_error_name(kind));
    stop();
  }
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_ = kind;
  }
  {
    std::lock_guard lock(callback_mutex_);
    // Runs with callback_mutex_ held, so the callback must not call set_error_callback() or
    // cleanup() on this state. In return, cleanup() on another thread waits for a running callback
    // to finish.
    if (error_callback_) error_callback_(kind);
  }
  if (n >= kMaxTotalErrors) {
    log::error(kTarget, "Too many total audio errors ({}), stopping recording", n);
    stop();
  }
}

void RecordingState::report_audio_error(StreamErrorKind kind) { report_audio_error(to_audio_error(kind)); }

// Wall time since start(), pauses included; empty before the first start and after cleanup().
std::optional<double> RecordingState::recording_duration() const {
  std::lock_guard lock(start_time_mutex_);
  if (!start_time_) return std::nullopt;
  return seconds(clock_.now() - *start_time_);
}

double RecordingState::total_pause_duration() const {
  std::lock_guard lock(total_pause_mutex_);
  return seconds(total_pause_);
}

std::optional<double> RecordingState::current_pause_duration() const {
  if (!is_paused_.load()) return std::nullopt;
  std::lock_guard lock(pause_start_mutex_);
  if (!pause_start_) return std::nullopt;
  return seconds(clock_.now() - *pause_start_);
}

// Recording time without pauses. Started at 0, paused from 10 to 14 and again from 20, at 25 it
// gives 25 - 4 - 5 = 16 s. `now` is read once so that both differences refer to the same moment.
std::optional<double> RecordingState::active_duration() const {
  std::lock_guard lock(start_time_mutex_);
  if (!start_time_) return std::nullopt;
  const auto now = clock_.now();
  // This call releases total_pause_mutex_ before pause_start_mutex_ is taken below. resume() nests
  // the two the other way round, so holding both here could deadlock.
  const double paused = total_pause_duration();
  double open_pause = 0.0;
  if (is_paused_.load()) {
    std::lock_guard pause(pause_start_mutex_);
    if (pause_start_) open_pause = seconds(now - *pause_start_);
  }
  return seconds(now - *start_time_) - paused - open_pause;
}

void RecordingState::cleanup() {
  // stop() has already dropped the devices, the sender and the open pause.
  stop();
  stop_reconnection();
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_.reset();
  }
  // Declared outside the block so that the callback's captures are destroyed after the mutex is
  // released, when their destructors can no longer block on it.
  RecordingErrorCallback dropped;
  {
    std::lock_guard lock(callback_mutex_);
    dropped = std::exchange(error_callback_, nullptr);
  }
  {
    std::lock_guard lock(start_time_mutex_);
    start_time_.reset();
  }
  {
    std::lock_guard lock(total_pause_mutex_);
    total_pause_ = {};
  }
  error_count_.store(0);
  recoverable_error_count_.store(0);
}

std::optional<AudioErrorType> RecordingState::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

// Sends the readable message, not the kind's name: BufferOverflow goes out as "Audio buffer
// overflow". `app` is held by reference and must outlive the callback.
RecordingErrorCallback recording_error_emitter(shell::App& app) {
  return [&app](AudioErrorType kind) { app.emit("recording-error", nlohmann::json(std::string(audio_error_message(kind)))); };
}

}  // namespace vl::audio
