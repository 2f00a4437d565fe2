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
  // Once either ring holds a full window: the oldest window of each side, a short side padded
  // with zeros (and then empty). Nothing while both are short.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> take_window();
  // The same into the given buffers, whose storage is reused; false (and both untouched) when
  // there is no window.
  bool take_window(std::vector<float>& mic, std::vector<float>& sys);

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
};

}  // namespace vl::audio
