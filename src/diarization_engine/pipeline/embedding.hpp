#pragma once
// The speaker-embedding network: 80-band filterbank features of one stretch of speech in
// ("feats", [1, frames, 80]), one voice vector out (the first output, [1, dim]).
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "diarization_engine/pipeline/fbank.hpp"
#include "support/onnx_runtime.hpp"
#include "support/result.hpp"

namespace vl::diarization {

class EmbeddingModel {
 public:
  // Fails with the runtime's text, or for a model without the input "feats".
  static Result<EmbeddingModel> open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model, int threads);

  // At least 25 ms of 16 kHz samples, their features made with `fbank` (the caller's, one per
  // thread). Fails with the runtime's text or for an output that is no [1, dim] float tensor.
  Result<std::vector<float>> embed(std::span<const float> samples, Fbank& fbank) const;

  const ort::Session& session() const { return session_; }

 private:
  EmbeddingModel(ort::Session session, float scale);
  ort::Session session_;
  float scale_;  // applied to the samples first (some models expect 16-bit sample values)
};

}  // namespace vl::diarization
