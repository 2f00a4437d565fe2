#include "recording/meeting_folder_id.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "recording/recording_saver.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"

namespace vl::audio {

Status note_meeting_id(const std::filesystem::path& folder, std::string_view meeting_id, bool completed) {
  const auto target = folder / "metadata.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(target, ec)) return ok();
  auto content = fs::read_file(target);
  if (!content) return content.error();
  auto parsed = json::parse_strict_ordered(*content);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return fail(target.string() + " does not hold a JSON object");
  auto& value = *parsed;
  bool changed = false;
  if (auto it = value.find("meeting_id"); it == value.end() || !it->is_string() || *it != meeting_id) {
    value["meeting_id"] = std::string(meeting_id);
    changed = true;
  }
  if (auto status = value.find("status"); completed && status != value.end() && *status == "recording") {
    *status = "completed";
    if (auto at = value.find("completed_at"); at == value.end() || at->is_null()) value["completed_at"] = utc_now_rfc3339();
    changed = true;
  }
  if (!changed) return ok();
  return fs::write_file_atomic(target, json::dump_pretty(value), {.temporary_name = ".metadata.json.tmp"});
}

}  // namespace vl::audio
