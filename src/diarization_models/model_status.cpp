/*
 * Works out a model's state from a catalogue lookup and file metadata, and renders such a state as
 * JSON or text. compute_model_status picks the paths, tests presence, then hands each file to
 * check_model_file, whose returned reason becomes the Corrupted text. Nothing is kept between
 * calls. Downloading and Error are not produced here, just rendered for callers that build them.
 */
#include "diarization_models/model_status.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "diarization_models/catalog.hpp"
#include "support/debug_quoted.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;

// The error_code overload reports failure without throwing; a lookup that yields no file type
// counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

nlohmann::ordered_json status_to_json(const DiarizationModelStatus& status) {
  using Kind = DiarizationModelStatus::Kind;
  nlohmann::ordered_json out;
  switch (status.kind) {
    case Kind::Available: out["kind"] = "available"; break;
    case Kind::Missing: out["kind"] = "missing"; break;
    case Kind::Downloading:
      out["kind"] = "downloading";
      out["progress"] = status.progress;
      break;
    case Kind::Error:
      out["kind"] = "error";
      out["message"] = status.text;
      break;
    case Kind::Corrupted:
      out["kind"] = "corrupted";
      out["reason"] = status.text;
      break;
  }
  return out;
}

std::string status_text(const DiarizationModelStatus& status) {
  using Kind = DiarizationModelStatus::Kind;
  switch (status.kind) {
    case Kind::Available: return "Available";
    case Kind::Missing: return "Missing";
    case Kind::Downloading: return fmt::format("Downloading {{ progress: {} }}", status.progress);
    case Kind::Error: return "Error { message: " + debug_quoted(status.text) + " }";
    case Kind::Corrupted: return "Corrupted { reason: " + debug_quoted(status.text) + " }";
  }
  // Reached when kind holds a value outside the enumerators; status_to_json returns a null JSON
  // value in that case.
  return "Missing";
}

std::optional<std::string> check_model_file(const fs::path& path, std::uint64_t min_bytes) {
  std::error_code ec;
  const fs::file_status found = fs::status(path, ec);
  if (ec || !fs::exists(found)) return "missing file " + path.string();
  // A folder in a model file's place has no length worth comparing.
  if (fs::is_directory(found)) return "failed to stat " + path.string() + ": " + std::make_error_code(std::errc::is_a_directory).message();
  const auto size = fs::file_size(path, ec);
  if (ec) return "failed to stat " + path.string() + ": " + ec.message();
  // The limit is inclusive: with min_bytes 1000, a 999-byte file is refused and a 1000-byte file
  // passes.
  if (size < min_bytes)
    return fmt::format("{} is too small ({} bytes, expected at least {} bytes)", path.string(), size, min_bytes);
  return std::nullopt;
}

DiarizationModelStatus compute_model_status(const fs::path& models_dir, const std::string& id) {
  auto entry = find_catalog_model(id);
  if (entry && (*entry)->kind == DiarizationModelKind::Sortformer) {
    const fs::path model = sortformer_model_path(models_dir, id);
    // Absence must be settled first, because check_model_file also gives a reason for an absent
    // file, which would turn Missing into Corrupted.
    if (!present(model)) return DiarizationModelStatus::missing();
    if (auto reason = check_model_file(model, kSortformerMinBytes)) return DiarizationModelStatus::corrupted(*reason);
    return DiarizationModelStatus::available();
  }
  const fs::path segmentation = segmentation_model_path(models_dir, id);
  const fs::path embedding = embedding_model_path(models_dir, id);
  // Both files are looked for before either length, so a short segmentation file beside an absent
  // embedding file gives Missing, not Corrupted.
  if (!present(segmentation) || !present(embedding)) return DiarizationModelStatus::missing();
  if (auto reason = check_model_file(segmentation, kSegmentationMinBytes)) return DiarizationModelStatus::corrupted(*reason);
  if (auto reason = check_model_file(embedding, kEmbeddingMinBytes)) return DiarizationModelStatus::corrupted(*reason);
  return DiarizationModelStatus::available();
}

}  // namespace vl::diarization
