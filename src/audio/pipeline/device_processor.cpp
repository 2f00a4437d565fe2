/*
 * Captured blocks enter here as floats or integers and leave as numbered chunks handed to the
 * recording. Integer blocks are first scaled to float; then come the mix-down, the resampling when
 * the device rate differs from the pipeline's, the microphone-only filter and normaliser, and the
 * send. Samples that do not fill a resampler chunk wait in the shared buffer for the next block,
 * so a call may send nothing. Stream errors take a path of their own: their text is mapped to a
 * kind, which is reported to the same recording.
 */
#include "audio/pipeline/device_processor.hpp"

#include <algorithm>
#include <cmath>

#include "audio/pipeline/conversion.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {


namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline";
// Input samples per resampler call. The resampler is created for this size, so
// process_capture_chunk must cut its pieces to the same length.
constexpr std::size_t kResamplerChunk = 512;


// Plain substring search with no case folding: the needles are written in lower case because the
// caller passes lowered text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}
}  // namespace

// The tests run in order and the first match wins: "Device not found: access denied" counts as a
// disconnect, not as a permission error. Text that matches nothing becomes StreamFailed.
StreamErrorKind classify_stream_error_text(std::string_view error) {
  const std::string lower = text::to_lower(error);
  if (contains_any(lower, {"device is no longer available", "device not found", "device disconnected",
                           "no such device", "device unavailable", "device removed"}))
    return StreamErrorKind::DeviceDisconnected;
  if (contains_any(lower, {"permission", "access denied"})) return StreamErrorKind::PermissionDenied;
  if (contains_any(lower, {"channel closed"})) return StreamErrorKind::ChannelClosed;
  return StreamErrorKind::StreamFailed;
}

DeviceAudioProcessor DeviceAudioProcessor::create(std::string device_name, std::string connection_kind,
                                                  std::shared_ptr<RecordingLink> recording,
                                                  std::uint32_t sample_rate, std::uint16_t channels,
                                                  DeviceType device_type) {
  DeviceAudioProcessor p;
  p.device_name_ = std::move(device_name);
  p.recording_ = std::move(recording);
  p.shared_ = std::make_shared<Shared>();
  p.sample_rate_ = sample_rate;
  p.channels_ = channels;
  p.device_type_ = device_type;
  // At exactly the pipeline rate, blocks bypass both the resampler and the input buffer.
  p.needs_resampling_ = sample_rate != kPipelineRate;
  const std::string_view type = device_type_name(device_type);

  // Output samples per input sample: 16000 Hz gives 3.0, 44100 Hz about 1.088. The lower bound of
  // 1 keeps the division defined for a reported rate of 0.
  const double ratio = static_cast<double>(kPipelineRate) / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
  const ResamplerPreset preset = choose_preset(ratio);
  if (p.needs_resampling_) {
    log::warn(kTarget, "⚠️ SAMPLE RATE MISMATCH DETECTED ⚠️");
    log::warn(kTarget, "🔄 [{}] Audio device '{}' ({}) reports {} Hz (pipeline expects {} Hz)", type,
              p.device_name_, connection_kind, sample_rate, kPipelineRate);
    log::warn(kTarget, "🔄 Automatic resampling will be applied: {} Hz → {} Hz", sample_rate, kPipelineRate);
    log::info(kTarget, "   Resampling strategy: {}", preset.strategy);
  } else {
    log::info(kTarget, "✅ [{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)", type, p.device_name_,
              connection_kind, sample_rate);
  }

  if (device_type == DeviceType::System) {
    log::info(kTarget, "ℹ️ System audio '{}' captured raw (no enhancement)", p.device_name_);
  } else {
    log::info(kTarget, "ℹ️ RNNoise noise suppression DISABLED for microphone '{}' (flag: RNNOISE_APPLY_ENABLED=false)",
              p.device_name_);
    log::info(kTarget, "   Whisper handles noise well internally - RNNoise is optional");
    // Designed for the pipeline rate, not the device's, because the filter runs after resampling.
    p.shared_->high_pass.emplace(static_cast<float>(kPipelineRate), 80.0f);
    log::info(kTarget, "✅ High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", p.device_name_);
    auto normalizer = LoudnessNormalizer::create(1, kPipelineRate);
    if (normalizer.ok()) {
      p.shared_->normalizer.emplace(std::move(normalizer).value());
      log::info(kTarget, "✅ EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)", p.device_name_);
    } else {
      log::warn(kTarget, "⚠️ Failed to create normalizer for microphone: {}, normalization disabled",
                normalizer.error_text());
    }
  }

  // Built for one channel, as the mix-down comes first. If this fails, the optional stays empty
  // and process_capture_chunk converts each block on its own.
  if (p.needs_resampling_) {
    auto resampler = SincResampler::create(ratio, kResamplerMaxRelativeRatio, preset, kResamplerChunk, 1);
    if (resampler.ok()) {
      p.shared_->resampler.emplace(std::move(resampler).value());
      log::info(kTarget, "✅ Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})", p.device_name_,
                sample_rate, kPipelineRate, kResamplerChunk);
      log::info(kTarget, "   Buffering enabled for variable-size chunks (e.g., 320, 512, 1024, etc.)");
    } else {
      log::warn(kTarget, "⚠️ Failed to create persistent resampler: {}, will use fallback", resampler.error_text());
    }
  }
  // Room for two resampler chunks. A completed resampling loop leaves at most 511 samples, so a
  // following block of up to 513 fits without an allocation in the audio callback.
  p.shared_->input_buffer.reserve(1024);
  return p;
}

// False both for a device already at the pipeline rate and for one whose resampler could not be
// built.
bool DeviceAudioProcessor::has_resampler() const {
  std::lock_guard lock(shared_->resampler_mutex);
  return shared_->resampler.has_value();
}

bool DeviceAudioProcessor::has_normalizer() const {
  std::lock_guard lock(shared_->normalizer_mutex);
  return shared_->normalizer.has_value();
}

// Counts mono samples at the device's own rate, held back until a resampler chunk is full. Stays 0
// when there is no resampler.
std::size_t DeviceAudioProcessor::buffered_samples() const {
  std::lock_guard lock(shared_->input_mutex);
  return shared_->input_buffer.size();
}

// 127 maps to 1.0 and -128 to about -1.008, so the result can pass -1 slightly.
void DeviceAudioProcessor::process_i8(std::span<const std::int8_t> block) {
  std::vector<float> f(block.size());
  std::transform(block.begin(), block.end(), f.begin(), [](std::int8_t s) { return static_cast<float>(s) / 127.0f; });
  process_capture_chunk(f);
}

void DeviceAudioProcessor::process_i16(std::span<const std::int16_t> block) {
  std::vector<float> f(block.size());
  std::transform(block.begin(), block.end(), f.begin(), [](std::int16_t s) { return static_cast<float>(s) / 32767.0f; });
  process_capture_chunk(f);
}

// The factor is about 1 / 2^31, so the lowest 32-bit value maps to about -1.0.
void DeviceAudioProcessor::process_i32(std::span<const std::int32_t> block) {
  std::vector<float> f(block.size());
  std::transform(block.begin(), block.end(), f.begin(),
                 [](std::int32_t s) { return static_cast<float>(s) * 4.656613e-10f; });
  process_capture_chunk(f);
}

// A block refused by the first check touches no shared state: samples left over from earlier
// blocks stay buffered and lead the next chunk that is resampled.
void DeviceAudioProcessor::process_capture_chunk(std::span<const float> interleaved) {
  if (!recording_ || !recording_->is_recording()) return;
  // A channel count of 0 is treated like mono, since convert_to_mono needs at least 1.
  std::vector<float> block = channels_ >= 2 ? convert_to_mono(interleaved, channels_)
                                            : std::vector<float>(interleaved.begin(), interleaved.end());
  Shared& s = *shared_;

  if (needs_resampling_) {
    const float rms_in = root_mean_square(block);
    std::vector<float> out;
    bool had_resampler = false;
    bool failed = false;
    std::size_t left = 0;
    {
      // Both locks are held for the whole loop, so samples reach the resampler in the order they
      // arrived. Code that needs both must take them in this order to avoid a deadlock.
      std::lock_guard input_lock(s.input_mutex);
      std::lock_guard resampler_lock(s.resampler_mutex);
      if (s.resampler) {
        had_resampler = true;
        s.input_buffer.insert(s.input_buffer.end(), block.begin(), block.end());
        // With blocks of 300 samples, the first only fills the buffer; the second makes 600, of
        // which 512 are converted and 88 stay for the next call.
        while (s.input_buffer.size() >= kResamplerChunk) {
          std::vector<float> piece(s.input_buffer.begin(), s.input_buffer.begin() + kResamplerChunk);
          s.input_buffer.erase(s.input_buffer.begin(), s.input_buffer.begin() + kResamplerChunk);
          auto converted = s.resampler->process(piece);
          if (!converted.ok()) {
            log::warn(kTarget, "⚠️ Persistent resampler processing failed: {}", converted.error_text());
            // Tells an empty result caused by an error from one that only means too few samples so
            // far.
            failed = true;
            break;
          }
          out.insert(out.end(), converted->begin(), converted->end());
        }
        left = s.input_buffer.size();
      }
    }
    // Three outcomes: converted samples replace the block; a working resampler still short of a
    // full chunk ends the call; a missing or failed one leaves the one-shot conversion of this
    // block.
    if (!out.empty()) {
      const std::uint64_t counter = s.chunk_counter.load();
      if (counter % 100 == 0) {
        const float rms_out = root_mean_square(out);
        // Silent input counts as 100 %, which also avoids dividing by zero.
        const double kept = rms_in > 0.0f ? static_cast<double>(rms_out) / rms_in * 100.0 : 100.0;
        log::info(kTarget, "🔄 [{}] Persistent buffered resampler: {}Hz → {}Hz (ratio: {:.2f}x)",
                  device_type_name(device_type_), sample_rate_, kPipelineRate,
                  static_cast<double>(kPipelineRate) / sample_rate_);
        log::info(kTarget, "   Chunk {}: {} → {} samples, RMS preservation: {:.1f}%, buffer: {}", counter, block.size(),
                  out.size(), kept, left);
      }
      block = std::move(out);
    } else if (had_resampler && !failed) {
      return;  // fewer than one resampler chunk buffered: wait for the next block
    } else {
      block = resample_or_passthrough(block, sample_rate_, kPipelineRate);
    }
  }

  if (device_type_ == DeviceType::Microphone) {
    // An empty microphone block stops here, so it neither sets the published level to 0 nor uses
    // up a chunk number.
    if (block.empty()) return;
    {
      std::lock_guard lock(s.high_pass_mutex);
      if (s.high_pass) block = s.high_pass->process(block);
    }
    // Measured after the filter but before the normaliser: the frame labeller compares this level
    // with fixed thresholds, which a loudness-adjusted signal would no longer fit.
    if (recording_) recording_->set_mic_rms_level(root_mean_square(block));
    std::lock_guard lock(s.normalizer_mutex);
    if (s.normalizer) {
      block = s.normalizer->process(block);
      const std::uint64_t counter = s.chunk_counter.load();
      if (counter % 200 == 0 && !block.empty() && log::enabled(log::Level::debug, kTarget)) {
        float peak = 0.0f;
        for (float v : block) peak = std::max(peak, std::abs(v));
        log::debug(kTarget, "🎤 After normalization chunk {}: RMS={:.4f}, Peak={:.4f}", counter, root_mean_square(block), peak);
      }
    }
  }

  // Returns the value before the increment, so ids start at 0. The id is taken before the send, so
  // a chunk that cannot be sent leaves a gap.
  const std::uint64_t id = s.chunk_counter.fetch_add(1);
  PipelineAudioChunk chunk;
  chunk.data = std::move(block);
  chunk.timestamp = recording_->recording_duration().value_or(0.0);
  chunk.active_seconds = recording_->active_duration();
  chunk.chunk_id = id;
  chunk.sample_rate = needs_resampling_ ? kPipelineRate : sample_rate_;
  chunk.device_type = device_type_;
  auto sent = recording_->send_audio_chunk(std::move(chunk));
  if (sent.ok()) {
    log::debug(kTarget, "Sent audio chunk {} ({} samples)", id, interleaved.size());
  } else if (sent.error_text().find("Audio pipeline not ready") != std::string::npos) {
    log::debug(kTarget, "Audio pipeline not ready yet, skipping chunk {}", id);
  } else {
    log::warn(kTarget, "Failed to send audio chunk: {}", sent.error_text());
    recording_->report_audio_error(StreamErrorKind::ChannelClosed);
  }
}

// The kind alone decides what is reported; the second look at the text only chooses a log line.
// "Buffer underrun" gets the unknown-error warning, while "Stream failed to start" does not.
void DeviceAudioProcessor::classify_stream_error(std::string_view error) const {
  log::error(kTarget, "Audio stream error for {}: {}", device_name_, error);
  const StreamErrorKind kind = classify_stream_error_text(error);
  const std::string lower = text::to_lower(error);
  if (kind == StreamErrorKind::DeviceDisconnected) {
    log::warn(kTarget, "🔌 Device disconnect detected for: {}", device_name_);
  } else if (kind == StreamErrorKind::StreamFailed &&
             !(lower.find("stream") != std::string::npos && lower.find("failed") != std::string::npos)) {
    log::warn(kTarget, "Unknown audio error: {}", error);
  }
  if (recording_) recording_->report_audio_error(kind);
}

}  // namespace vl::audio
