#pragma once
// The Canary encoder-decoder model: the shared preprocessor, an encoder, and an autoregressive
// decoder fed a ten-token task prompt naming the source language, decoded greedily with its
// key-value memory. Not thread-safe: the engine gives one transcription at a time exclusive use.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "parakeet_engine/ort_session.hpp"
#include "parakeet_engine/vocabulary.hpp"
#include "support/result.hpp"

namespace vl::parakeet {

inline constexpr std::size_t kCanaryMaxSequence = 1024;

// The two-letter source language for a preference (absent means "auto"), logging the fallback lines.
std::string resolve_canary_language(const std::optional<std::string>& language, const std::string& ui_language);

// The ten prompt token texts for a language code.
std::vector<std::string> canary_prompt(const std::string& code);

class CanaryModel {
 public:
  static Result<CanaryModel> create(const std::shared_ptr<const OnnxRuntime>& runtime, const std::filesystem::path& folder,
                                    bool quantized);

  CanaryModel(CanaryModel&&) noexcept = default;
  CanaryModel& operator=(CanaryModel&&) noexcept = default;
  ~CanaryModel();

  // `ui_language` ("en", "de-DE") resolves a preference of "auto" (or none).
  Result<TranscriptionResult> transcribe_samples(std::vector<float> samples, const std::optional<std::string>& language,
                                                 const std::string& ui_language = "en");

  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  CanaryModel() = default;

  std::optional<OrtModelSession> encoder_;
  std::optional<OrtModelSession> decoder_;
  std::optional<OrtModelSession> preprocessor_;
  std::vector<std::string> vocab_;
  std::unordered_map<std::string, std::uint64_t> token_to_id_;
  std::uint64_t eos_id_ = 0;
  int64_t mems_layers_ = 0;
  int64_t mems_hidden_ = 0;
};

}  // namespace vl::parakeet
