#pragma once
// The pipeline's two input rings (microphone, system output), cut into aligned windows.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/pipeline/chunk.hpp"
#include "audio/pipeline/sample_queue.hpp"

namespace vl::audio {

class AudioRingBuffer {
 public:
  // Windows of 600 ms at `sample_rate`; each ring keeps at most 8 windows, the newest samples.
  explicit AudioRingBuffer(std::uint32_t sample_rate);

  void push(DeviceType device, std::span<const float> samples);
  // How far the recording's own time has come, in samples (only ever raised). Once it is known,
  // the rings follow it: a short side that has delivered before is waited for (its device may be
  // behind and catch up) until the windows cut lag that time by more than kPadAfterMs, and
  // samples that would take a side past that time by more than kAheadMs (those arriving after
  // their stretch was given as silence) are dropped. So no audio is counted twice when a device
  // falls behind and catches up, and the tracks stay as long as the time recorded.
  void set_recorded_samples(std::uint64_t samples);
  // As long as the other side's 8 windows allow: a starved capture hands over seconds at once.
  static constexpr double kPadAfterMs = 4000.0;
  // Room for a device clock that runs a little faster than the computer's.
  static constexpr double kAheadMs = 500.0;
  // A side that has not delivered yet (its device may be absent) is waited for this long; its
  // first samples then fill the recording's time from where they begin, never past it.
  static constexpr double kFirstWaitMs = 1000.0;
  // Once either ring holds a full window: the oldest window of each side, a short side padded
  // with zeros (and then empty). Nothing while both are short.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> take_window();
  // The same into the given buffers, whose storage is reused; false (and both untouched) when
  // there is no window.
  bool take_window(std::vector<float>& mic, std::vector<float>& sys);
  // At the end: whatever each side still holds, shorter than a window and unpadded; false when
  // both are empty.
  bool take_rest(std::vector<float>& mic, std::vector<float>& sys);

  std::uint64_t window_samples() const { return window_samples_; }
  std::uint64_t max_samples() const { return max_samples_; }
  std::size_t mic_len() const { return mic_.size(); }
  std::size_t system_len() const { return system_.size(); }

 private:
  SampleQueue mic_;
  SampleQueue system_;
  std::uint64_t window_samples_;
  std::uint64_t max_samples_;
  std::uint64_t pushes_ = 0;  // every 200th push logs the rings' sizes
  std::uint32_t sample_rate_;
  std::uint64_t taken_ = 0;                     // samples per side cut into windows so far
  std::optional<std::uint64_t> recorded_;       // the recording's time, once known
  std::uint64_t dropped_ = 0;                   // late samples dropped, for the log
  bool mic_seen_ = false;                       // whether the side has delivered any sample
  bool system_seen_ = false;
};

}  // namespace vl::audio
