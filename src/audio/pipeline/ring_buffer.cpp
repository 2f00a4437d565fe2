/*
 * Lines up two sample streams that arrive at their own pace and cuts them into pairs of equal
 * length. push adds to one side, trims what would run past the recording's time and then caps
 * both; take_window cuts both sides by the same amount. One count of samples cut, taken_, serves
 * both sides: push works out its room from it, and take_window how long a short side may still be
 * waited for.
 */
#include "audio/pipeline/ring_buffer.hpp"

#include "support/log.hpp"

namespace vl::audio {
namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline";
}  // namespace

// Members are initialised in the order the class declares them, so window_samples_ must stay
// declared ahead of max_samples_. At 48000 Hz a window is 28800 samples and the cap 230400.
AudioRingBuffer::AudioRingBuffer(std::uint32_t sample_rate)
    : window_samples_(static_cast<std::uint64_t>(static_cast<float>(sample_rate) * 600.0f / 1000.0f)),
      max_samples_(8 * window_samples_),
      sample_rate_(sample_rate) {}

void AudioRingBuffer::set_recorded_samples(std::uint64_t samples) {
  if (!recorded_ || samples > *recorded_) recorded_ = samples;
}

void AudioRingBuffer::push(DeviceType device, std::span<const float> samples) {
  if (++pushes_ % 200 == 0)
    log::debug(kTarget, "📊 Ring buffer status: mic={} samples, sys={} samples (max={})", mic_.size(), system_.size(),
               max_samples_);
  SampleQueue& q = device == DeviceType::Microphone ? mic_ : system_;
  bool& seen = device == DeviceType::Microphone ? mic_seen_ : system_seen_;
  const bool first = !seen && !samples.empty();
  if (!samples.empty()) seen = true;
  if (recorded_) {
    // What the side would hold past the recording's time is audio whose stretch was padded.
    const auto ahead = first ? 0 : static_cast<std::uint64_t>(kAheadMs * sample_rate_ / 1000.0);
    // The sums are compared first because an unsigned subtraction would wrap. At 48000 Hz ahead is
    // 24000; with 96000 recorded, 57600 taken and 28800 queued, room is 33600, so a push of 40000
    // loses its first 6400.
    const std::uint64_t room = *recorded_ + ahead > taken_ + q.size() ? *recorded_ + ahead - taken_ - q.size() : 0;
    if (samples.size() > room) {
      const std::size_t late = samples.size() - static_cast<std::size_t>(room);
      // Warns on the first drop, then whenever the total passes another whole second.
      if (dropped_ == 0 || (dropped_ + late) / sample_rate_ != dropped_ / sample_rate_)
        log::warn(kTarget, "Dropping {} {} samples that came after their time was given as silence ({} so far)", late,
                  device == DeviceType::Microphone ? "microphone" : "system", dropped_ + late);
      dropped_ += late;
      samples = samples.subspan(late);
    }
  }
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
  // A side still on its way is waited for while the recording's time allows.
  const bool both = mic_.size() >= window_samples_ && system_.size() >= window_samples_;
  const bool short_side_seen = mic_.size() < window_samples_ ? mic_seen_ : system_seen_;
  if (!both && recorded_) {
    const double wait_ms = short_side_seen ? kPadAfterMs : kFirstWaitMs;
    const auto wait = static_cast<std::uint64_t>(wait_ms * sample_rate_ / 1000.0);
    // At 48000 Hz with nothing taken yet, a short side seen before holds the cut back until 220800
    // samples (4.6 s) are recorded.
    if (taken_ + window_samples_ + wait > *recorded_) return false;
  }
  mic_.take_front(window_samples_, mic);
  system_.take_front(window_samples_, sys);
  taken_ += window_samples_;
  return true;
}

bool AudioRingBuffer::take_rest(std::vector<float>& mic, std::vector<float>& sys) {
  if (mic_.size() == 0 && system_.size() == 0) return false;
  const std::size_t longer = std::max(mic_.size(), system_.size());
  mic_.take_front(mic_.size(), mic);
  system_.take_front(system_.size(), sys);
  // The sides are not padded here, so the count moves on by the longer one.
  taken_ += longer;
  return true;
}

}  // namespace vl::audio
