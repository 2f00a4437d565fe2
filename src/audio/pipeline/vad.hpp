#pragma once
// VadProcessor cuts a stream into speech segments: conversion of its input to 16 kHz, the
// model's speech events, a forced split after 15 s of unbroken speech and a flush that ends
// open speech at the end of the input. Times are milliseconds of samples given, at 16 kHz.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/pipeline/speech_detector.hpp"
#include "support/result.hpp"

namespace vl::audio {

struct SpeechSegment {
  std::vector<float> samples;  // 16 kHz mono; empty when the processor counts only
  double start_ms = 0.0;
  double end_ms = 0.0;
  float confidence = 0.0f;  // 0.9 for model-ended speech and forced splits, 0.8 for a flush
  std::uint64_t first_sample = 0;  // where samples[0] was among the 16 kHz samples given
  std::size_t sample_count = 0;    // how many samples the segment is
};

// Speech within audio the caller keeps: its samples [first, first + count).
struct SpeechRange {
  std::size_t first = 0;
  std::size_t count = 0;
  double start_ms = 0.0;
  double end_ms = 0.0;
  float confidence = 0.0f;
};

inline constexpr std::size_t kVadFrameSize = 480;           // 30 ms at 16 kHz per model call
inline constexpr std::size_t kForcedSplitSamples = 240000;  // 15 s
inline constexpr std::uint32_t kPipelineRedemptionMs = 400;
inline constexpr std::uint32_t kFileRedemptionMs = 2000;
// The shortest open speech a flush hands out (0.1 s: less is never decoded).
inline constexpr std::size_t kMinFlushedSamples = 1600;

class VadProcessor {
 public:
  // Opens the Silero model from `model` on `runtime`. Fails with "Failed to create VAD session: {}".
  static Result<VadProcessor> create(std::shared_ptr<const OnnxRuntime> runtime, std::uint32_t input_rate,
                                     std::uint32_t redemption_ms,
                                     const std::filesystem::path& model = default_silero_model_path());
  // The same around any scorer (tests drive the state machine with scripted probabilities).
  static VadProcessor with_scorer(std::uint32_t input_rate, std::uint32_t redemption_ms,
                                  std::unique_ptr<SpeechScorer> scorer);

  // Samples at the input rate in; finished segments out, in order. A model error ends the call
  // with "VAD processing failed: {}" and drops the segments this call found.
  Result<std::vector<SpeechSegment>> process(std::span<const float> samples);
  // Ends open speech (clamped to `limit_ms` when given) and hands out everything queued. Open
  // speech whose rest since its start or last split has no window scored as speech starting in it, or is
  // shorter than kMinFlushedSamples, is dropped.
  Result<std::vector<SpeechSegment>> flush(std::optional<double> limit_ms);
  // From now on segments carry where they are and how long, not their samples, and no speech is
  // held: for a caller that keeps the 16 kHz audio itself. Call before the first samples.
  void count_only();

  std::size_t buffered_input() const { return input_buffer_.size(); }
  std::uint64_t processed_samples() const { return processed_samples_; }
  bool in_speech() const { return in_speech_; }

 private:
  VadProcessor(std::uint32_t input_rate, SpeechDetector detector);
  Status accumulate_speech(std::span<const float> frame);

  SpeechDetector model_;
  std::vector<float> input_buffer_;
  std::vector<float> downsample_scratch_;
  std::deque<SpeechSegment> segments_;
  std::vector<float> speech_buffer_;
  std::uint64_t speech_buffer_first_ = 0;  // the sample speech_buffer_ starts at
  std::uint64_t speech_held_ = 0;          // samples of speech since its start or last split
  bool keep_samples_ = true;
  std::size_t frame_size_ = kVadFrameSize;
  std::uint64_t split_samples_ = 0;
  std::uint64_t processed_samples_ = 0;
  std::uint64_t speech_start_sample_ = 0;
  std::uint32_t input_rate_ = kVadRate;
  bool in_speech_ = false;
  bool speech_reported_ = false;
};

// The detector's own cheap conversion to 16 kHz: a 5-tap moving average, then linear
// interpolation. Each call stands alone.
std::vector<float> downsample_for_vad(std::span<const float> samples, std::uint32_t input_rate);
// The same, appended to `out`; `scratch` is working storage that a caller may keep from call to
// call (its contents are not read).
void append_downsampled_for_vad(std::span<const float> samples, std::uint32_t input_rate, std::vector<float>& out,
                                std::vector<float>& scratch);

// Receives a percentage (0-100) and a message; answers true to cancel.
using VadProgress = std::function<bool(unsigned percent, const std::string& message)>;

// All speech segments of 16 kHz mono audio. Long audio (over 60 s) goes in 10 s blocks with
// progress; a cancel answer gives "VAD processing cancelled" and no segments.
Result<std::vector<SpeechSegment>> detect_speech_in_file(std::shared_ptr<const OnnxRuntime> runtime,
                                                         std::span<const float> samples, std::uint32_t redemption_ms,
                                                         const VadProgress& progress,
                                                         const std::filesystem::path& model = default_silero_model_path());
// The same with a given processor (tests).
Result<std::vector<SpeechSegment>> detect_speech_with(VadProcessor& vad, std::span<const float> samples,
                                                      const VadProgress& progress);

// The segments detect_speech_in_file finds, as ranges over `samples` instead of copies (without
// the silence that pads the end of the audio to a whole frame), so that long audio is held once:
// the processor only counts (see count_only) and holds no speech of its own.
Result<std::vector<SpeechRange>> detect_speech_ranges_in_file(
    std::shared_ptr<const OnnxRuntime> runtime, std::span<const float> samples, std::uint32_t redemption_ms,
    const VadProgress& progress, const std::filesystem::path& model = default_silero_model_path());
Result<std::vector<SpeechRange>> detect_speech_ranges_with(VadProcessor& vad, std::span<const float> samples,
                                                           const VadProgress& progress);

}  // namespace vl::audio
