/*
 * Turns one stretch of speech into a voice vector. Opening a model checks its tensor names and
 * settles the sample scale from its metadata; embedding then scales a copy of the samples, has the
 * caller's Fbank make the features and runs the network on them as a batch of one.
 */
#include "diarization_engine/pipeline/embedding.hpp"

#include <fmt/format.h>

#include <algorithm>


namespace vl::diarization {

EmbeddingModel::EmbeddingModel(ort::Session session, float scale) : session_(std::move(session)), scale_(scale) {}

Result<EmbeddingModel> EmbeddingModel::open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
                                            int threads) {
  ort::SessionOptions options;
  options.intra_op_threads = threads;
  auto session = ort::Session::open(std::move(runtime), model, options);
  if (!session) return session.error();
  const auto& inputs = session->input_names();
  if (std::find(inputs.begin(), inputs.end(), "feats") == inputs.end() || session->output_names().empty())
    return fail(fmt::format("Speaker embedding model {} has no input feats", model.string()));
  float scale = 1.0f;
  if (const auto& metadata = session->custom_metadata()) {
    // Only the exact text "0" selects the factor 32768, which takes a sample of 0.5 to 16384. A
    // missing key or any other text leaves the scale at 1.
    const auto found = metadata->find("normalize_samples");
    if (found != metadata->end() && found->second == "0") scale = 32768.0f;
  }
  return EmbeddingModel(std::move(session).value(), scale);
}

Result<std::vector<float>> EmbeddingModel::embed(std::span<const float> samples, Fbank& fbank) const {
  std::vector<float> scaled(samples.begin(), samples.end());
  if (scale_ != 1.0f)
    for (float& s : scaled) s *= scale_;
  auto feats = fbank.compute(scaled);
  if (!feats) return feats.error();
  // 399 samples make no whole frame and end here, so the network never gets a tensor with zero
  // frames.
  if (feats->rows == 0) return fail("Too little audio for a speaker embedding");
  std::vector<std::pair<std::string, ort::Tensor>> inputs;
  inputs.emplace_back("feats", ort::Tensor::floats({1, static_cast<int64_t>(feats->rows), static_cast<int64_t>(feats->cols)},
                                                   std::move(feats->data)));
  auto outputs = session_.run(inputs, {session_.output_names().front()});
  if (!outputs) return outputs.error();
  // Only the first output was requested, so it sits at index 0 however many the model has.
  const ort::Tensor& e = (*outputs)[0];
  const auto* values = e.as_floats();
  if (values == nullptr || e.shape.size() != 2 || e.shape[0] != 1 || values->empty())
    return fail(fmt::format("Speaker embedding output has shape [{}]; expected [1, dim] floats", fmt::join(e.shape, ", ")));
  return *values;
}

}  // namespace vl::diarization
