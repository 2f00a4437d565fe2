#pragma once
// The shared state of the one running recording: running and paused flags, start time and pause
// bookkeeping, the devices of the two capture streams, the capture channel's sending end, and the
// error policy (every capture error is counted and reported; a serious one, the 10th recoverable
// one or the 15th of any kind since the start stops the state). Shared by the recording manager,
// the stream holder and the capture callbacks; every member is safe from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/devices/audio_device.hpp"
#include "audio/pipeline/chunk.hpp"
#include "audio/pipeline/recording_link.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

// The kinds of capture error, in their fixed order.
enum class AudioErrorType : std::uint8_t {
  DeviceDisconnected,
  StreamFailed,
  ProcessingFailed,
  TranscriptionFailed,
  ChannelClosed,
  InitializationFailed,
  ConfigurationError,
  PermissionDenied,
  BufferOverflow,
  SampleRateUnsupported,
};

std::string_view audio_error_name(AudioErrorType kind);     // "DeviceDisconnected", as logs show it
std::string_view audio_error_message(AudioErrorType kind);  // what the interface receives
bool is_recoverable(AudioErrorType kind);
AudioErrorType to_audio_error(StreamErrorKind kind);

inline constexpr std::uint32_t kMaxRecoverableErrors = 10;
inline constexpr std::uint32_t kMaxTotalErrors = 15;

// Told of every reported error, on the thread that reported it, with the callback's lock held:
// it must not call set_error_callback, report_audio_error or cleanup on the same state.
using RecordingErrorCallback = std::function<void(AudioErrorType)>;

// The lost device whose reconnection is in progress; `device_type` is "Microphone" or "SystemAudio".
struct DisconnectedDevice {
  AudioDeviceRef device;
  std::string device_type;
};

class RecordingState final : public RecordingLink {
 public:
  // Times come from `clock` (monotonic), which must outlive the state.
  static std::shared_ptr<RecordingState> create(rt::Clock& clock = rt::default_clock());
  explicit RecordingState(rt::Clock& clock);

  // Running, start time now, counters and last error reset; pause bookkeeping untouched.
  void start();
  // Not running and not paused; drops an open pause, the pipeline sender and the device
  // references. Keeps start time, pause total, counters and callback. May run any number of times.
  void stop();
  // "Cannot pause when not recording" / "Recording is already paused".
  Status pause();
  // "Cannot resume when not recording" / "Recording is not paused". Adds the pause to the total.
  Status resume();

  // Drops the chunk and succeeds while paused; "Audio pipeline not ready - no sender available"
  // without a sender; "Failed to send audio chunk" once the channel is closed. Never blocks.
  Status send_audio_chunk(PipelineAudioChunk chunk) override;
  void set_pipeline_sender(ChunkSender sender) override;

  void set_microphone_device(AudioDeviceRef device);
  void set_system_device(AudioDeviceRef device);
  AudioDeviceRef get_microphone_device() const;
  AudioDeviceRef get_system_device() const;
  std::optional<DisconnectedDevice> get_disconnected_device() const;
  // The device the recording lost, kept until a reconnection of its path succeeds (or the stop).
  void set_disconnected_device(DisconnectedDevice lost);
  // Forgets the lost device when it was of `device_type`; the reconnecting flag is left alone.
  void clear_disconnected_device(std::string_view device_type);
  void stop_reconnection();

  void set_error_callback(RecordingErrorCallback callback);
  void report_audio_error(AudioErrorType kind);
  void report_audio_error(StreamErrorKind kind) override;

  // Seconds since start, pauses included; none before start and after cleanup.
  std::optional<double> recording_duration() const override;
  // Seconds since start minus finished pauses minus the open one; none before start.
  std::optional<double> active_duration() const override;
  double total_pause_duration() const;
  // Seconds of the open pause; none when not paused.
  std::optional<double> current_pause_duration() const;

  // Back to idle: stop, stop_reconnection, every reference, the callback, times and counters cleared.
  void cleanup();

  bool is_recording() const override { return is_recording_.load(); }
  bool is_paused() const { return is_paused_.load(); }
  bool is_reconnecting() const { return is_reconnecting_.load(); }
  std::uint32_t error_count() const { return error_count_.load(); }
  std::uint32_t recoverable_error_count() const { return recoverable_error_count_.load(); }
  std::optional<AudioErrorType> last_error() const;

 private:
  using Instant = rt::Clock::TimePoint;
  using Duration = rt::Clock::Duration;

  rt::Clock& clock_;
  std::atomic<bool> is_recording_{false};
  std::atomic<bool> is_paused_{false};
  std::atomic<bool> is_reconnecting_{false};

  mutable std::mutex start_time_mutex_;
  std::optional<Instant> start_time_;
  mutable std::mutex pause_start_mutex_;
  std::optional<Instant> pause_start_;
  mutable std::mutex total_pause_mutex_;
  Duration total_pause_{};

  mutable std::mutex microphone_mutex_;
  AudioDeviceRef microphone_device_;
  mutable std::mutex system_mutex_;
  AudioDeviceRef system_device_;
  mutable std::mutex disconnected_mutex_;
  std::optional<DisconnectedDevice> disconnected_device_;
  mutable std::mutex sender_mutex_;
  ChunkSender pipeline_sender_;
  mutable std::mutex callback_mutex_;
  RecordingErrorCallback error_callback_;

  std::atomic<std::uint32_t> error_count_{0};
  std::atomic<std::uint32_t> recoverable_error_count_{0};
  mutable std::mutex last_error_mutex_;
  std::optional<AudioErrorType> last_error_;
};

// The callback the start commands install: `recording-error` to every window with the kind's message.
RecordingErrorCallback recording_error_emitter(shell::App& app);

}  // namespace vl::audio
