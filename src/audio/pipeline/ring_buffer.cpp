#include "audio/pipeline/ring_buffer.hpp"

#include "support/log.hpp"

namespace vl::audio {
namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline";

std::vector<float> cut(std::deque<float>& q, std::uint64_t n) {
  std::vector<float> out;
  out.reserve(n);
  const std::uint64_t take = std::min<std::uint64_t>(q.size(), n);
  out.insert(out.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
  out.resize(n, 0.0f);
  return out;
}
}  // namespace

AudioRingBuffer::AudioRingBuffer(std::uint32_t sample_rate)
    : window_samples_(static_cast<std::uint64_t>(static_cast<float>(sample_rate) * 600.0f / 1000.0f)),
      max_samples_(8 * window_samples_) {}

void AudioRingBuffer::push(DeviceType device, std::span<const float> samples) {
  if (++pushes_ % 200 == 0)
    log::debug(kTarget, "📊 Ring buffer status: mic={} samples, sys={} samples (max={})", mic_.size(), system_.size(),
               max_samples_);
  std::deque<float>& q = device == DeviceType::Microphone ? mic_ : system_;
  q.insert(q.end(), samples.begin(), samples.end());
  if (mic_.size() > max_samples_) {
    const auto excess = mic_.size() - max_samples_;
    log::warn(kTarget, "⚠️ Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", mic_.size(),
              max_samples_, excess);
    mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  if (system_.size() > max_samples_) {
    const auto excess = system_.size() - max_samples_;
    log::error(kTarget, "🔴 SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
               system_.size(), max_samples_, excess);
    system_.erase(system_.begin(), system_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> AudioRingBuffer::take_window() {
  if (mic_.size() < window_samples_ && system_.size() < window_samples_) return std::nullopt;
  auto mic = cut(mic_, window_samples_);
  auto sys = cut(system_, window_samples_);
  return std::make_pair(std::move(mic), std::move(sys));
}

}  // namespace vl::audio
