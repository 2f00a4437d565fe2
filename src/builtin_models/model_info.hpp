#pragma once
// One built-in model file as the interface lists it, its state, and the choices made over a
// table of such records (listing order, orphaned files, the preferred summary model).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builtin_models/catalogue.hpp"
#include "support/result.hpp"

namespace vl::builtin_models {

// Sizes are whole MiB (2^20 bytes) throughout.
inline constexpr std::uint64_t kMiB = 1'048'576;

struct BuiltinModelStatus {
  // download_failed: no file is in place and the last download ended with `message`.
  enum class Kind { not_downloaded, downloading, available, corrupted, error, download_failed };
  Kind kind = Kind::not_downloaded;
  std::uint8_t progress = 0;            // downloading: percent
  std::uint64_t file_size = 0;          // corrupted: MiB on disk
  std::uint64_t expected_min_size = 0;  // corrupted: lower limit in MiB
  std::string message;                  // error, download_failed

  static BuiltinModelStatus not_downloaded() { return {}; }
  static BuiltinModelStatus downloading(std::uint8_t percent);
  static BuiltinModelStatus available();
  static BuiltinModelStatus corrupted(std::uint64_t file_size_mb, std::uint64_t expected_min_mb);
  static BuiltinModelStatus error(std::string message);
  static BuiltinModelStatus download_failed(std::string message);

  bool is(Kind k) const { return kind == k; }
  bool operator==(const BuiltinModelStatus&) const = default;
};

// {"type": "<variant>", ...the variant's fields}; the message of "error" and "download_failed"
// sits under "Error".
nlohmann::ordered_json status_to_json(const BuiltinModelStatus& status);

struct BuiltinModelInfo {
  std::string name;  // catalogue name, or "orphan:" + file name
  std::string display_name;
  BuiltinModelStatus status;
  std::filesystem::path path;
  std::uint64_t size_mb = 0;
  std::uint32_t context_size = 0;
  std::string description;
  std::string gguf_file;

  bool operator==(const BuiltinModelInfo&) const = default;
};

// The record with its keys in field order; a path that is not UTF-8 is written with U+FFFD.
Result<nlohmann::ordered_json> info_to_json(const BuiltinModelInfo& info);
Result<nlohmann::ordered_json> infos_to_json(const std::vector<BuiltinModelInfo>& infos);

using ModelTable = std::map<std::string, BuiltinModelInfo>;

inline constexpr const char* kOrphanPrefix = "orphan:";
bool is_orphan_name(const std::string& name);

// Copies of the records keyed "orphan:...", in the table's order.
std::vector<BuiltinModelInfo> collect_orphan_models(const ModelTable& models);
// In catalogue order, the record of each catalogue entry that has one, leaving out legacy
// ("gemma3:") records that are not downloaded.
std::vector<BuiltinModelInfo> listed_catalogue_models(const std::vector<BuiltinModelDef>& catalogue,
                                                      const ModelTable& models);
// The available record of the highest rank (gemma4:e4b, gemma4:e2b, gemma3:4b, gemma3:1b, then
// all others equal); among equals the one later in the list. Nothing when none is available.
std::optional<BuiltinModelInfo> pick_preferred_builtin_model(const std::vector<BuiltinModelInfo>& models);

// The model to offer for this much memory: "gemma4:e2b" below 8 GiB, else "gemma4:e4b".
std::string recommended_builtin_model(std::uint64_t total_memory_bytes);

// The accepted size band of a catalogue entry in MiB: 0.9 and 1.1 times size_mb, truncated.
struct SizeBand {
  std::uint64_t min_mb;
  std::uint64_t max_mb;
};
SizeBand size_band(std::uint64_t size_mb);

}  // namespace vl::builtin_models
