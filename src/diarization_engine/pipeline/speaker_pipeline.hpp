#pragma once
// The segmentation-and-embedding diarization pipeline: overlapping segmentation windows find
// where each window's local speakers talk, a voice embedding of each local speaker's speech is
// clustered across windows into global speakers, and the per-frame votes of the windows become
// speaker turns with minimum speech and pause lengths.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "diarization_engine/engine/speaker_turn.hpp"
#include "diarization_engine/pipeline/embedding.hpp"
#include "diarization_engine/pipeline/segmentation.hpp"
#include "support/onnx_runtime.hpp"
#include "support/result.hpp"

namespace vl::diarization {

struct SpeakerPipelineConfig {
  std::filesystem::path segmentation_model;
  std::filesystem::path embedding_model;
  int threads = 2;
  float window_shift_ratio = 0.1f;  // of the segmentation window
  int num_clusters = -1;            // -1: the threshold decides the number of speakers
  float threshold = 0.7f;           // cosine distance at which clusters stop merging
  float min_duration_on = 0.3f;     // seconds; shorter speech is dropped
  float min_duration_off = 0.5f;    // seconds; shorter pauses of one speaker are bridged
};

inline constexpr const char* kPipelineCancelled = "Diarization was cancelled";

// Not safe for concurrent runs on one instance only in the sense that the sessions are shared;
// each process() call keeps its own state, so concurrent calls are safe.
class SpeakerPipeline {
 public:
  // Opens both models. Fails with the runtime's or the model check's text.
  static Result<SpeakerPipeline> create(std::shared_ptr<const OnnxRuntime> runtime, const SpeakerPipelineConfig& config);

  // Turns ordered by start, then speaker; speakers numbered 0.. by first appearance. `samples` are
  // 16 kHz mono. `cancelled` is polled between model calls.
  Result<std::vector<SpeakerTurn>> process(std::span<const float> samples, const std::function<bool()>& cancelled = {}) const;

  const SpeakerPipelineConfig& config() const { return config_; }
  // The time both models have spent inside the runtime's Run calls so far.
  std::chrono::nanoseconds time_in_models() const;

 private:
  SpeakerPipeline(SpeakerPipelineConfig config, SegmentationModel segmentation, EmbeddingModel embedding);
  SpeakerPipelineConfig config_;
  SegmentationModel segmentation_;
  EmbeddingModel embedding_;
};

}  // namespace vl::diarization
