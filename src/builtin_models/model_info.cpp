/*
 * Builds the status and info records of built-in models, turns them into JSON, and makes choices
 * over a table of them. A status factory sets the kind and the fields that kind uses;
 * status_to_json later reads back just those fields, and info_to_json nests the result in the
 * model's record. The listing and picking functions hold no state and return copies, so a caller
 * may keep the answer after the table changes.
 */
#include "builtin_models/model_info.hpp"

#include <cmath>
#include <limits>

#include "support/text.hpp"

namespace vl::builtin_models {
namespace {

using nlohmann::ordered_json;

// These names are the "type" values that status_to_json writes, so changing one changes the JSON
// its reader sees. The last return covers a value outside the enumeration.
const char* kind_name(BuiltinModelStatus::Kind kind) {
  switch (kind) {
    case BuiltinModelStatus::Kind::not_downloaded: return "not_downloaded";
    case BuiltinModelStatus::Kind::downloading: return "downloading";
    case BuiltinModelStatus::Kind::available: return "available";
    case BuiltinModelStatus::Kind::corrupted: return "corrupted";
    case BuiltinModelStatus::Kind::error: return "error";
    case BuiltinModelStatus::Kind::download_failed: return "download_failed";
  }
  return "error";
}

// Unknown names, orphans included, share rank 0, so pick_preferred_builtin_model takes one of them
// only when no ranked model is available.
int rank(const std::string& name) {
  if (name == "gemma4:e4b") return 4;
  if (name == "gemma4:e2b") return 3;
  if (name == "gemma3:4b") return 2;
  if (name == "gemma3:1b") return 1;
  return 0;
}

// Converting a double that does not fit the integer is undefined behaviour, so both ends are
// clamped first. The negated test also sends NaN to 0.
std::uint64_t truncated(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

BuiltinModelStatus BuiltinModelStatus::downloading(std::uint8_t percent) {
  BuiltinModelStatus s;
  s.kind = Kind::downloading;
  s.progress = percent;
  return s;
}

BuiltinModelStatus BuiltinModelStatus::available() {
  BuiltinModelStatus s;
  s.kind = Kind::available;
  return s;
}

BuiltinModelStatus BuiltinModelStatus::corrupted(std::uint64_t file_size_mb, std::uint64_t expected_min_mb) {
  BuiltinModelStatus s;
  s.kind = Kind::corrupted;
  s.file_size = file_size_mb;
  s.expected_min_size = expected_min_mb;
  return s;
}

BuiltinModelStatus BuiltinModelStatus::error(std::string message) {
  BuiltinModelStatus s;
  s.kind = Kind::error;
  s.message = std::move(message);
  return s;
}

BuiltinModelStatus BuiltinModelStatus::download_failed(std::string message) {
  BuiltinModelStatus s;
  s.kind = Kind::download_failed;
  s.message = std::move(message);
  return s;
}

ordered_json status_to_json(const BuiltinModelStatus& status) {
  ordered_json out;
  out["type"] = kind_name(status.kind);
  switch (status.kind) {
    case BuiltinModelStatus::Kind::downloading: out["progress"] = status.progress; break;
    case BuiltinModelStatus::Kind::corrupted:
      out["file_size"] = status.file_size;
      out["expected_min_size"] = status.expected_min_size;
      break;
    case BuiltinModelStatus::Kind::error:
    case BuiltinModelStatus::Kind::download_failed: out["Error"] = status.message; break;
    // Kinds without a case carry "type" alone, as in {"type": "available"}.
    default: break;
  }
  return out;
}

Result<ordered_json> info_to_json(const BuiltinModelInfo& info) {
  ordered_json out;
  out["name"] = info.name;
  out["display_name"] = info.display_name;
  out["status"] = status_to_json(info.status);
  // A file name that is not UTF-8 is shown with U+FFFD, so one stray file cannot break the listing.
  out["path"] = text::repair_utf8(info.path.string());
  out["size_mb"] = info.size_mb;
  out["context_size"] = info.context_size;
  out["description"] = info.description;
  out["gguf_file"] = info.gguf_file;
  // The bridge writes the answer later; a name that is not UTF-8 is refused here, readably.
  try {
    (void)out.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump() throws on text that is not UTF-8. Only the path was repaired above, so the names, the
    // description and gguf_file can end up here.
    return fail(e.what());
  }
  return out;
}

Result<ordered_json> infos_to_json(const std::vector<BuiltinModelInfo>& infos) {
  // Starts as an array so that no records give [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& info : infos) {
    auto one = info_to_json(info);
    if (!one) return one.error();
    out.push_back(std::move(*one));
  }
  return out;
}

bool is_orphan_name(const std::string& name) { return name.rfind(kOrphanPrefix, 0) == 0; }

std::vector<BuiltinModelInfo> collect_orphan_models(const ModelTable& models) {
  std::vector<BuiltinModelInfo> out;
  for (const auto& [key, info] : models)
    if (is_orphan_name(info.name)) out.push_back(info);
  return out;
}

std::vector<BuiltinModelInfo> listed_catalogue_models(const std::vector<BuiltinModelDef>& catalogue,
                                                      const ModelTable& models) {
  std::vector<BuiltinModelInfo> out;
  for (const auto& def : catalogue) {
    auto it = models.find(def.name);
    if (it == models.end()) continue;
    // A legacy model with any other status, even corrupted, stays in the list.
    if (is_legacy_builtin_model(it->second.name) && it->second.status.is(BuiltinModelStatus::Kind::not_downloaded))
      continue;
    out.push_back(it->second);
  }
  return out;
}

std::optional<BuiltinModelInfo> pick_preferred_builtin_model(const std::vector<BuiltinModelInfo>& models) {
  const BuiltinModelInfo* best = nullptr;
  for (const auto& info : models) {
    if (!info.status.is(BuiltinModelStatus::Kind::available)) continue;
    // With >=, an equal rank replaces the earlier choice: of two available orphans, both rank 0,
    // the second wins, while gemma3:1b (1) after gemma4:e2b (3) does not.
    if (best == nullptr || rank(info.name) >= rank(best->name)) best = &info;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string recommended_builtin_model(std::uint64_t total_memory_bytes) {
  return total_memory_bytes < 8ULL * 1024 * 1024 * 1024 ? "gemma4:e2b" : "gemma4:e4b";
}

// A size_mb of 1019 gives 917.1 and 1120.9, so the band is 917 to 1120. ModelManager::scan also
// drops the fraction of the file's size, so a file of 1120.9 MiB is still inside it.
SizeBand size_band(std::uint64_t size_mb) {
  return {truncated(static_cast<double>(size_mb) * 0.9), truncated(static_cast<double>(size_mb) * 1.1)};
}

}  // namespace vl::builtin_models
