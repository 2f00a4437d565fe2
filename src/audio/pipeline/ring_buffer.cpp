#include "audio/pipeline/ring_buffer.hpp"

#include "support/log.hpp"

namespace vl::audio {
namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline";
}  // namespace

AudioRingBuffer::AudioRingBuffer(std::uint32_t sample_rate)
    : window_samples_(static_cast<std::uint64_t>(static_cast<float>(sample_rate) * 600.0f / 1000.0f)),
      max_samples_(8 * window_samples_) {}

void AudioRingBuffer::push(DeviceType device, std::span<const float> samples) {
  if (++pushes_ % 200 == 0)
    log::debug(kTarget, "📊 Ring buffer status: mic={} samples, sys={} samples (max={})", mic_.size(), system_.size(),
               max_samples_);
  SampleQueue& q = device == DeviceType::Microphone ? mic_ : system_;
  q.append(samples);
  if (mic_.size() > max_samples_) {
    const auto excess = mic_.size() - max_samples_;
    log::warn(kTarget, "⚠️ Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", mic_.size(),
              max_samples_, excess);
    mic_.drop_front(excess);
  }
  if (system_.size() > max_samples_) {
    const auto excess = system_.size() - max_samples_;
    log::error(kTarget, "🔴 SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
               system_.size(), max_samples_, excess);
    system_.drop_front(excess);
  }
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> AudioRingBuffer::take_window() {
  std::pair<std::vector<float>, std::vector<float>> window;
  if (!take_window(window.first, window.second)) return std::nullopt;
  return window;
}

bool AudioRingBuffer::take_window(std::vector<float>& mic, std::vector<float>& sys) {
  if (mic_.size() < window_samples_ && system_.size() < window_samples_) return false;
  mic_.take_front(window_samples_, mic);
  system_.take_front(window_samples_, sys);
  return true;
}

}  // namespace vl::audio
