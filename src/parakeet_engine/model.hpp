#pragma once
// One loaded Parakeet TDT model: feature preprocessor, encoder and decoder/joint sessions, the
// vocabulary and the blank id, and greedy token-and-duration decoding with a start time per token.
// Not thread-safe: the engine gives one transcription at a time exclusive use.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parakeet_engine/ort_session.hpp"
#include "parakeet_engine/vocabulary.hpp"
#include "support/result.hpp"

namespace vl::parakeet {

inline constexpr int kDurations[] = {0, 1, 2, 3, 4};
inline constexpr int kMaxSymbolsPerFrame = 3;
inline constexpr float kSecondsPerFrame = 0.08f;
// Largest decoder state a model may declare (values per state), so a bad file cannot exhaust memory.
inline constexpr int64_t kMaxStateValues = int64_t{1} << 24;

// Opens `folder`/<base>.int8.onnx when `quantized` and present, else <base>.onnx, with `runtime`,
// and logs the declared inputs. Any failure is the Ort model error.
Result<OrtModelSession> create_onnx_session(const std::shared_ptr<const OnnxRuntime>& runtime,
                                            const std::filesystem::path& folder, const std::string& base, bool quantized);

using DecoderState = std::pair<Array, Array>;

class ParakeetModel {
 public:
  // Builds the three sessions and reads the vocabulary; fails with the model error of the first
  // step that fails ("Missing <blk> token in vocabulary" as an Io error).
  static Result<ParakeetModel> create(const std::shared_ptr<const OnnxRuntime>& runtime,
                                      const std::filesystem::path& folder, bool quantized);

  ParakeetModel(ParakeetModel&&) noexcept = default;
  ParakeetModel& operator=(ParakeetModel&&) noexcept = default;
  ~ParakeetModel();

  // Decodes 16 kHz mono samples in one pass, biased towards `terms` when any are given.
  Result<TranscriptionResult> transcribe_samples(std::vector<float> samples, const std::vector<std::string>& terms);

  Result<std::vector<TranscriptionResult>> greedy_decode(const Array& waveforms, const Array& lengths,
                                                         const std::vector<std::string>& terms);
  Result<std::pair<Array, Array>> preprocess(const Array& waveforms, const Array& lengths);
  // Frames as [batch, T, D] and the valid frame count per item.
  Result<std::pair<Array, Array>> encode(const Array& features, const Array& feature_lengths);
  Result<DecoderState> initial_decoder_states() const;
  // The flat logits of one step and the next state.
  Result<std::pair<std::vector<float>, DecoderState>> decoder_joint_step(const std::vector<int32_t>& emitted,
                                                                         const DecoderState& state,
                                                                         const std::vector<float>& frame);

  const std::vector<std::string>& vocab() const { return vocab_; }
  std::size_t vocab_size() const { return vocab_.size(); }
  int32_t blank_idx() const { return blank_idx_; }
  // Time spent inside the runtime's Run calls of the three sessions so far.
  std::chrono::nanoseconds time_in_runtime() const {
    return encoder_.time_in_runtime() + decoder_joint_.time_in_runtime() + preprocessor_.time_in_runtime();
  }

 private:
  ParakeetModel(OrtModelSession encoder, OrtModelSession decoder_joint, OrtModelSession preprocessor,
                std::vector<std::string> vocab, int32_t blank_idx);

  OrtModelSession encoder_;
  OrtModelSession decoder_joint_;
  OrtModelSession preprocessor_;
  std::vector<std::string> vocab_;
  int32_t blank_idx_ = 0;
};

// Runs a session and maps a missing output to OutputNotFound, other failures to Ort.
Result<std::vector<Array>> run_named(const OrtModelSession& session,
                                     const std::vector<std::pair<std::string, const Array*>>& inputs,
                                     const std::vector<std::string>& outputs);

}  // namespace vl::parakeet
