#pragma once
// The installation state of one diarization model, computed afresh from its files at every query
// (only existence and length are looked at), and its JSON and message forms.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vl::diarization {

struct DiarizationModelStatus {
  enum class Kind { Available, Missing, Downloading, Error, Corrupted };
  Kind kind = Kind::Missing;
  std::uint8_t progress = 0;  // Downloading
  std::string text;           // Error: the message; Corrupted: the reason

  static DiarizationModelStatus available() { return {Kind::Available, 0, {}}; }
  static DiarizationModelStatus missing() { return {Kind::Missing, 0, {}}; }
  static DiarizationModelStatus downloading(std::uint8_t p) { return {Kind::Downloading, p, {}}; }
  static DiarizationModelStatus error(std::string message) { return {Kind::Error, 0, std::move(message)}; }
  static DiarizationModelStatus corrupted(std::string reason) { return {Kind::Corrupted, 0, std::move(reason)}; }

  bool operator==(const DiarizationModelStatus&) const = default;
};

// {"kind": "available"} ... {"kind": "downloading", "progress": 40}, {"kind": "corrupted", "reason": "..."}.
nlohmann::ordered_json status_to_json(const DiarizationModelStatus& status);
// "Available", "Missing", "Downloading { progress: 40 }", "Corrupted { reason: \"...\" }".
std::string status_text(const DiarizationModelStatus& status);

// Nothing when `path` exists and holds at least `min_bytes`; otherwise the reason:
// "missing file <path>", "failed to stat <path>: <error>" or
// "<path> is too small (<n> bytes, expected at least <min> bytes)". Blocking, metadata only.
std::optional<std::string> check_model_file(const std::filesystem::path& path, std::uint64_t min_bytes);

// The status of `id` from its files in `models_dir`. An id outside the catalogue is looked at as a
// pipeline (so it is Missing). Never fails; blocking.
DiarizationModelStatus compute_model_status(const std::filesystem::path& models_dir, const std::string& id);

}  // namespace vl::diarization
