/*
 * Keeps the list of what a recording lacks, in memory and in its folder's metadata.json. In
 * memory, stretches of the same kind and reason are merged as they are added, and lost transcript
 * time is widened to the neighbouring lines before it goes through that same merge. Reading is
 * lenient and skips entries it cannot use, while a separate check words the reason when the file
 * itself is unusable. Writing reads the file, swaps the entries concerned and replaces the file,
 * leaving its other keys in their order.
 */
#include "recording/missing_stretches.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "recording/recording_saver.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

// Stretches closer than this are one.
constexpr double kJoinGap = 0.05;

// Two stretches without a reason match each other; one with a reason never matches one without.
bool same_kind(const MissingStretch& a, const MissingStretch& b) { return a.what == b.what && a.reason == b.reason; }

// The order add_missing_stretch relies on for its binary search: kind as text, then start.
bool before(const MissingStretch& a, const MissingStretch& b) {
  if (a.what != b.what) return a.what < b.what;
  return a.start_seconds < b.start_seconds;
}

std::optional<double> finite_number(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

nlohmann::ordered_json MissingStretch::to_json() const {
  nlohmann::ordered_json j;
  j["what"] = what;
  j["start_seconds"] = start_seconds;
  j["length_seconds"] = length_seconds;
  if (reason) j["reason"] = *reason;
  return j;
}

void add_missing_stretch(std::vector<MissingStretch>& list, MissingStretch stretch) {
  // Written as a negated comparison so that a NaN length is rejected too.
  if (!(stretch.length_seconds > 0) || !std::isfinite(stretch.start_seconds)) return;
  double from = stretch.start_seconds, to = stretch.start_seconds + stretch.length_seconds;
  // The bounds grow while the list is scanned, so one new stretch can bridge several. With 0 to 10
  // and 10.5 to 12 stored, adding 10.02 to 10.52 takes in the first (from becomes 0), then the
  // second (to becomes 12), leaving one stretch from 0 to 12.
  std::erase_if(list, [&](const MissingStretch& s) {
    if (!same_kind(s, stretch)) return false;
    const double s_to = s.start_seconds + s.length_seconds;
    if (s.start_seconds > to + kJoinGap || s_to < from - kJoinGap) return false;
    from = std::min(from, s.start_seconds);
    to = std::max(to, s_to);
    return true;
  });
  stretch.start_seconds = from;
  stretch.length_seconds = to - from;
  // The search still reads `stretch` intact, since std::move is a mere cast and the move happens
  // inside insert.
  list.insert(std::upper_bound(list.begin(), list.end(), stretch, before), std::move(stretch));
}

void widen_lost_transcript(std::vector<MissingStretch>& list, const std::vector<TextSpan>& lines,
                           std::optional<double> end_seconds) {
  std::vector<MissingStretch> lost;
  // The transcript stretches are taken out first, so that the widened ones can go back through
  // add_missing_stretch without merging with their old selves.
  std::erase_if(list, [&](MissingStretch& s) {
    if (s.what != kMissingTranscript) return false;
    lost.push_back(std::move(s));
    return true;
  });
  std::sort(lost.begin(), lost.end(),
            [](const MissingStretch& a, const MissingStretch& b) { return a.start_seconds < b.start_seconds; });
  std::vector<MissingStretch> widened;
  double previous_end = 0.0;  // where the time before the next stretch is accounted for
  for (std::size_t i = 0; i < lost.size(); ++i) {
    // Example: lines at 0 to 10 and 30 to 40, a loss at 12 to 15, the end at 60. It starts as 0 to
    // 60; the first line raises `from` to 10, the second lowers `to` to 30, giving 10 to 30.
    const MissingStretch& s = lost[i];
    const double start = s.start_seconds, end = s.start_seconds + s.length_seconds;
    // The inner limits here and below mean a stretch can grow but never shrink, even when it
    // overlaps the one before or runs past `end_seconds`.
    double from = std::min(start, previous_end);
    double to = end_seconds ? std::max(end, *end_seconds) : end;
    for (const TextSpan& line : lines) {
      // A line that overlaps the loss by up to kJoinGap still counts as lying before or after it.
      if (line.end_seconds <= start + kJoinGap) from = std::max(from, std::min(line.end_seconds, start));
      if (line.start_seconds >= end - kJoinGap) to = std::min(to, std::max(line.start_seconds, end));
    }
    // Without lines and with the end at 60, losses at 5 to 8 and 20 to 25 become 0 to 20 and 20 to
    // 60; with the same reason they then join to 0 to 60.
    if (i + 1 < lost.size()) to = std::min(to, std::max(lost[i + 1].start_seconds, end));
    previous_end = to;
    widened.push_back({s.what, from, to - from, s.reason});
  }
  for (auto& s : widened) add_missing_stretch(list, std::move(s));
}

std::vector<MissingStretch> missing_stretches_of(const nlohmann::json& metadata) {
  std::vector<MissingStretch> out;
  if (!metadata.is_object()) return out;
  auto list = metadata.find("missing");
  if (list == metadata.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto what = entry.find("what");
    if (what == entry.end() || !what->is_string()) continue;
    const std::string kind = what->get<std::string>();
    if (kind != kMissingAudio && kind != kMissingTranscript && kind != kMissingSystemAudio) continue;
    const auto start = finite_number(entry, "start_seconds"), length = finite_number(entry, "length_seconds");
    if (!start || !length || *start < 0 || *length <= 0) continue;
    MissingStretch s{kind, *start, *length, std::nullopt};
    if (auto reason = entry.find("reason"); reason != entry.end() && reason->is_string()) s.reason = reason->get<std::string>();
    out.push_back(std::move(s));
  }
  // Sorted by start alone with the kinds mixed, unlike the order of `before`; equal starts keep
  // the file's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const MissingStretch& a, const MissingStretch& b) { return a.start_seconds < b.start_seconds; });
  return out;
}

std::vector<MissingStretch> read_missing_stretches(const std::filesystem::path& folder) {
  auto text = fs::read_file(folder / kMetadataFileName);
  if (!text) return {};
  return missing_stretches_of(nlohmann::json::parse(*text, nullptr, false));
}

std::optional<std::string> unreadable_metadata(const std::filesystem::path& folder) {
  const auto file = folder / kMetadataFileName;
  std::error_code ec;
  // Looks at the entry itself without following a link, so a dangling link is reported below
  // instead of passing for a missing file.
  const auto link = std::filesystem::symlink_status(file, ec);
  if (ec || !std::filesystem::exists(link)) return std::nullopt;
  if (std::filesystem::is_symlink(link)) {
    std::error_code target_ec;
    const auto target = std::filesystem::status(file, target_ec);
    // Asked before the existence test, because a loop cannot be resolved and would otherwise be
    // called a link to nothing.
    if (target_ec.value() == ELOOP) return "metadata.json is a link that leads round in a loop";
    if (!std::filesystem::exists(target)) return "metadata.json is a link to nothing";
  }
  auto text = fs::read_file(file);
  if (!text) {
    // The type is looked up only after a failed read, to give a clearer reason than the read
    // error.
    const auto st = std::filesystem::status(file, ec);
    if (std::filesystem::is_directory(st)) return "metadata.json is a folder, not a file";
    if (std::filesystem::is_fifo(st)) return "metadata.json is a pipe, not a file";
    if (!std::filesystem::is_regular_file(st)) return "metadata.json is not a file";
    return "metadata.json cannot be read: " + text.error_text();
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return "metadata.json is empty";
  // Checked before parsing, which would also refuse bad UTF-8 but could only say that the text is
  // not JSON.
  if (!text::is_valid_utf8(*text)) return "metadata.json is not UTF-8 text";
  const auto metadata = nlohmann::json::parse(*text, nullptr, false);
  if (metadata.is_discarded()) return "metadata.json is not JSON";
  if (!metadata.is_object()) return "metadata.json does not hold a JSON object";
  // A null "missing" is accepted, as it reads like an absent list.
  if (auto list = metadata.find("missing"); list != metadata.end() && !list->is_array() && !list->is_null())
    return "the \"missing\" of metadata.json is not a list";
  return std::nullopt;
}

namespace {

// Replaces the stretches of `what` (every kind when none) in the folder's metadata.json.
Status replace_missing_stretches(const std::filesystem::path& folder, const std::optional<std::string>& what,
                                 const std::vector<MissingStretch>& stretches) {
  auto text = fs::read_file(folder / kMetadataFileName);
  if (!text) return text.error();
  auto metadata = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!metadata.is_object()) return fail("The recording's metadata.json is not a JSON object");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // With a kind given, everything else in the old list is copied verbatim, including entries the
  // reader would skip. With none given, nothing is kept.
  if (auto kept = metadata.find("missing"); kept != metadata.end() && kept->is_array())
    for (const auto& entry : *kept)
      if (what && (!entry.is_object() || entry.value("what", nlohmann::ordered_json()) != *what)) list.push_back(entry);
  for (const auto& s : stretches)
    if (!what || s.what == *what) list.push_back(s.to_json());
  // An empty list removes the key, so a recording that lacks nothing has no "missing" at all.
  if (list.empty()) metadata.erase("missing");
  else metadata["missing"] = std::move(list);
  return fs::write_file_atomic(folder / kMetadataFileName, json::dump_pretty(metadata),
                               {.temporary_name = ".metadata.json.tmp"});
}

}  // namespace

Status write_missing_stretches(const std::filesystem::path& folder, const std::string& what,
                               const std::vector<MissingStretch>& stretches) {
  return replace_missing_stretches(folder, what, stretches);
}

Status write_all_missing_stretches(const std::filesystem::path& folder, const std::vector<MissingStretch>& stretches) {
  return replace_missing_stretches(folder, std::nullopt, stretches);
}

}  // namespace vl::audio
