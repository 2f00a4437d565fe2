/*
 * Ties a recording folder to its stored meeting through metadata.json. One shape test decides
 * whether a file is the program's own, and reading, matching and rewriting all depend on it.
 * Matching trusts an id in the file first and falls back on the folder's place under a recordings
 * root when no id is given. Rewriting changes a parsed copy and replaces the file only when
 * something differs.
 */
#include "recording/meeting_folder_id.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "recording/recording_saver.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"

namespace vl::audio {

bool is_own_metadata(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return false;
  for (const char* key : {"version", "created_at", "audio_file", "transcript_file", "status"}) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_string()) return false;
  }
  return true;
}

std::optional<nlohmann::json> read_own_metadata(const std::filesystem::path& folder) {
  auto text = fs::read_file(folder / "metadata.json", kMetadataMaxBytes);
  if (!text) return std::nullopt;
  // With exceptions off, broken JSON parses to a discarded value, which is no object and so fails
  // the shape test.
  auto metadata = nlohmann::json::parse(*text, nullptr, false);
  if (!is_own_metadata(metadata)) return std::nullopt;
  return metadata;
}

bool is_meeting_folder_of(const std::filesystem::path& folder, std::string_view meeting_id,
                          const std::vector<std::filesystem::path>& recordings_roots) {
  if (!folder.is_absolute()) return false;
  auto metadata = read_own_metadata(folder);
  if (!metadata) return false;
  auto named = metadata->find("meeting_id");
  if (named != metadata->end() && named->is_string()) return *named == meeting_id;
  // A null id counts as not named and goes on to the place check; a number or an object is
  // neither, so the folder is refused.
  if (named != metadata->end() && !named->is_null()) return false;
  const auto target = fs::resolved(folder);
  if (target.empty()) return false;
  for (const auto& root : recordings_roots) {
    if (!root.is_absolute()) continue;
    const auto r = fs::resolved(root);
    if (!r.empty() && fs::strictly_inside(target, r)) return true;
  }
  return false;
}

Status note_meeting_id(const std::filesystem::path& folder, std::string_view meeting_id, bool completed) {
  const auto target = folder / "metadata.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(target, ec)) return ok();
  auto content = fs::read_file(target);
  // Parsed twice: this ordered copy is the one written back, the plain one below only feeds the
  // shape test.
  if (!content) return content.error();
  auto parsed = json::parse_strict_ordered(*content);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return fail(target.string() + " does not hold a JSON object");
  // Another program's file keeps its own keys.
  if (!is_own_metadata(nlohmann::json::parse(*content, nullptr, false))) return ok();
  auto& value = *parsed;
  bool changed = false;
  if (auto it = value.find("meeting_id"); it == value.end() || !it->is_string() || *it != meeting_id) {
    value["meeting_id"] = std::string(meeting_id);
    changed = true;
  }
  // A file already "completed" keeps its time; "recording" with a null "completed_at" gets both
  // changed.
  if (auto status = value.find("status"); completed && status != value.end() && *status == "recording") {
    *status = "completed";
    if (auto at = value.find("completed_at"); at == value.end() || at->is_null()) value["completed_at"] = utc_now_rfc3339();
    changed = true;
  }
  if (!changed) return ok();
  return fs::write_file_atomic(target, json::dump_pretty(value), {.temporary_name = ".metadata.json.tmp"});
}

}  // namespace vl::audio
