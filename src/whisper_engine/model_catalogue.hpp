#pragma once
// The compiled-in catalogue of Whisper models, the record of one model as listings report it, the
// header check of model files and the plain directory scan used while no engine exists.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "speech/model_status.hpp"

namespace vl::whisper_engine {

using speech::SpeechModelStatus;
using speech::status_to_json;

struct CatalogueModel {
  std::string_view name;
  std::string_view file_name;  // "ggml-<name>.bin"
  std::string_view accuracy;
  std::string_view speed;
  std::uint32_t size_mb;
  std::string_view description;

  // Whole MiB a complete file has at least: 90 % of size_mb, truncated.
  std::uint64_t minimum_mb() const { return static_cast<std::uint64_t>(size_mb * 0.9); }
};

extern const std::array<CatalogueModel, 12> WHISPER_MODEL_CATALOGUE;

// The row of that exact name (case-sensitive), or null.
const CatalogueModel* find_catalogue_model(std::string_view name);

struct WhisperModelInfo {
  std::string name;
  std::filesystem::path path;
  std::uint32_t size_mb = 0;
  std::string accuracy;
  std::string speed;
  SpeechModelStatus status;
  std::string description;
};

// The catalogue row as a record with the given status, its path below `models_dir`.
WhisperModelInfo catalogue_record(const CatalogueModel& row, const std::filesystem::path& models_dir,
                                  SpeechModelStatus status);

// Keys name, path, size_mb, accuracy, speed, status, description, in that order. Fails with
// "path contains invalid UTF-8 characters" for a path that is not valid UTF-8.
Result<nlohmann::ordered_json> model_to_json(const WhisperModelInfo& model);
Result<nlohmann::ordered_json> models_to_json(const std::vector<WhisperModelInfo>& models);

// Checks the first four bytes of a model file against the accepted ggml/GGUF magic values.
// Errors: "Failed to open model file: {}", "Failed to read model file header: {}",
// "Invalid model file: missing GGML/GGUF magic number. Found: {}".
Status validate_model_file(const std::filesystem::path& path);

// The twelve catalogue records for `dir` (the models folder set at start-up): Missing below 1 MiB, else
// Available, with no header check. Fails with "Models directory not initialized" when `dir` is none.
Result<std::vector<WhisperModelInfo>> scan_whisper_models_directory(const std::optional<std::filesystem::path>& dir);

// A path as text, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace vl::whisper_engine
