/*
 * Describes the built-in Whisper models and turns their rows into records, JSON and statuses. A
 * row, found by name or met in table order, becomes a record through catalogue_record, and
 * model_to_json and models_to_json render such records for listings. The directory scan judges a
 * file by its size alone, while validate_model_file looks at nothing but the first four bytes, so
 * neither vouches for the data behind the header. The table is constant and no state is kept
 * between calls.
 */
#include "whisper_engine/model_catalogue.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "support/log.hpp"
#include "support/text.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::whisper_engine::whisper_engine";
constexpr std::uint64_t kMiB = 1048576;

constexpr std::uint32_t kAcceptedMagic[] = {0x46554747, 0x55475546, 0x67676d6c, 0x6c6d6767, 0x67676d66, 0x666d6767};

}  // namespace

const std::array<CatalogueModel, 12> WHISPER_MODEL_CATALOGUE = {{
    {"tiny", "ggml-tiny.bin", "Decent", "Very Fast", 74, "Fastest processing, good for real-time use"},
    {"base", "ggml-base.bin", "Good", "Fast", 142, "Good balance of speed and accuracy"},
    {"small", "ggml-small.bin", "Good", "Medium", 466, "Better accuracy, moderate speed"},
    {"medium", "ggml-medium.bin", "High", "Slow", 1463, "High accuracy for professional use"},
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", "High", "Medium", 1549, "Best accuracy with improved speed"},
    {"large-v3", "ggml-large-v3.bin", "High", "Slow", 2951, "Most Accurate, latest large model"},
    {"tiny-q5_1", "ggml-tiny-q5_1.bin", "Decent", "Very Fast", 31, "Quantized tiny model, ~50% faster processing"},
    {"base-q5_1", "ggml-base-q5_1.bin", "Good", "Fast", 57, "Quantized base model, good speed/accuracy balance"},
    {"small-q5_1", "ggml-small-q5_1.bin", "Good", "Fast", 181, "Quantized small model, faster than f16 version"},
    {"medium-q5_0", "ggml-medium-q5_0.bin", "High", "Medium", 514, "Quantized medium model, professional quality"},
    {"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", "High", "Medium", 547, "Quantized large model, best balance"},
    {"large-v3-q5_0", "ggml-large-v3-q5_0.bin", "High", "Slow", 1031, "Quantized large model, high accuracy"},
}};

// The pointer leads into the constant table, so it stays valid and the caller must not free it.
const CatalogueModel* find_catalogue_model(std::string_view name) {
  for (const auto& row : WHISPER_MODEL_CATALOGUE)
    if (row.name == name) return &row;
  return nullptr;
}

WhisperModelInfo catalogue_record(const CatalogueModel& row, const fs::path& models_dir, SpeechModelStatus status) {
  return WhisperModelInfo{std::string(row.name),   models_dir / row.file_name, row.size_mb,
                          std::string(row.accuracy), std::string(row.speed),    std::move(status),
                          std::string(row.description)};
}

// The result is for display and comparison: once a sequence has been replaced it no longer names
// the file on disk, so open files with the path itself.
std::string path_text(const fs::path& path) { return text::repair_utf8(path.native()); }

Result<nlohmann::ordered_json> model_to_json(const WhisperModelInfo& m) {
  // Checked here because nlohmann's dump throws on invalid UTF-8 by default, which would surface
  // far from the path that caused it.
  if (!text::is_valid_utf8(m.path.native())) return fail("path contains invalid UTF-8 characters");
  nlohmann::ordered_json j;
  // ordered_json writes keys in insertion order, so the order of these assignments is part of the
  // output.
  j["name"] = m.name;
  j["path"] = m.path.native();
  j["size_mb"] = m.size_mb;
  j["accuracy"] = m.accuracy;
  j["speed"] = m.speed;
  j["status"] = status_to_json(m.status);
  j["description"] = m.description;
  return j;
}

Result<nlohmann::ordered_json> models_to_json(const std::vector<WhisperModelInfo>& models) {
  // Starting from an explicit array makes an empty input give [] instead of null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    auto j = model_to_json(m);
    // One unusable path fails the whole list; no shortened list is returned.
    if (!j) return j.error();
    list.push_back(std::move(*j));
  }
  return list;
}

Status validate_model_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Failed to open model file: {}", std::strerror(errno)));
  unsigned char b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  // A file of 0 to 3 bytes ends here with eof set, and errno would say nothing useful about it.
  if (in.gcount() != 4) {
    return fail(fmt::format("Failed to read model file header: {}",
                            in.eof() ? "failed to fill whole buffer" : std::strerror(errno)));
  }
  // Assembled with the first byte lowest, whatever the host's byte order: a file starting with 47
  // 47 55 46 ("GGUF") gives 0x46554747.
  const std::uint32_t magic = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  for (auto accepted : kAcceptedMagic)
    if (magic == accepted) return ok();
  return fail("Invalid model file: missing GGML/GGUF magic number. Found: " +
              text::repair_utf8(std::string_view(reinterpret_cast<const char*>(b), 4)));
}

Result<std::vector<WhisperModelInfo>> scan_whisper_models_directory(const std::optional<fs::path>& dir) {
  // No folder set is an error, whereas a folder that does not exist yields twelve Missing records.
  if (!dir) return fail("Models directory not initialized");
  log::info(kTarget, "Scanning for Whisper models in: {}", path_text(*dir));
  std::vector<WhisperModelInfo> models;
  std::size_t available = 0;
  for (const auto& row : WHISPER_MODEL_CATALOGUE) {
    std::error_code ec;
    const auto path = *dir / row.file_name;
    auto status = SpeechModelStatus::missing();
    if (fs::exists(path, ec)) {
      const auto size = fs::file_size(path, ec);
      // A failed size query leaves the status Missing. At 1048575 bytes a file is still Missing,
      // at 1048576 it is Available.
      if (!ec && size >= kMiB) status = SpeechModelStatus::available();
    }
    // Counted before the next statement moves the status into the record.
    if (status.kind == SpeechModelStatus::Kind::Available) ++available;
    models.push_back(catalogue_record(row, *dir, std::move(status)));
  }
  log::info(kTarget, "Found {} downloaded Whisper models", available);
  return models;
}

}  // namespace vl::whisper_engine
