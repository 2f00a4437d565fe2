#include "database/repositories/meeting.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/error.hpp"
#include "database/transaction.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vl::database {
namespace {

constexpr const char* kMeetingSelect =
    "SELECT id, title, created_at, updated_at, folder_path, participants FROM meetings WHERE id = ?";

Status check_id(std::string_view meeting_id) {
  if (text::trim(meeting_id).empty()) return protocol_error("meeting_id cannot be empty");
  return ok();
}

Result<std::optional<MeetingRow>> select_meeting(Connection& connection, std::string_view meeting_id) {
  auto select = connection.prepare(kMeetingSelect);
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_optional<MeetingRow>(MeetingRow::read);
}

}  // namespace

Result<MeetingRow> MeetingRow::read(const Row& row) {
  MeetingRow out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "title", out.title));
  VL_TRY(read_into(row, "created_at", out.created_at));
  VL_TRY(read_into(row, "updated_at", out.updated_at));
  VL_TRY(read_into(row, "folder_path", out.folder_path));
  if (row.has_column("participants")) VL_TRY(read_into(row, "participants", out.participants));
  return out;
}

Result<MeetingListItem> MeetingListItem::read(const Row& row) {
  MeetingListItem out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "title", out.title));
  VL_TRY(read_into(row, "created_at", out.created_at));
  VL_TRY(read_into(row, "duration_seconds", out.duration_seconds));
  VL_TRY(read_into(row, "speaker_count", out.speaker_count));
  VL_TRY(read_into(row, "has_summary", out.has_summary));
  VL_TRY(read_into(row, "calendar_event_key", out.calendar_event_key));
  VL_TRY(read_into(row, "meeting_link", out.meeting_link));
  return out;
}

std::vector<std::string> parse_participants(const std::optional<std::string>& stored) {
  std::vector<std::string> names;
  if (!stored) return names;
  auto parsed = json::decode_text<std::vector<std::string>>(*stored);
  if (!parsed) return names;
  for (const auto& name : *parsed) {
    auto trimmed = text::trim(name);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

Result<std::optional<MeetingRow>> get_meeting_by_id(const Pool& pool, std::string_view meeting_id) {
  VL_TRY(check_id(meeting_id));
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  return select_meeting(**connection, meeting_id);
}

Result<std::vector<std::string>> meeting_folders(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(
      "SELECT DISTINCT folder_path FROM meetings WHERE folder_path IS NOT NULL AND folder_path != ''");
  if (!select) return select.error();
  return select->fetch_all<std::string>([](const Row& row) { return row.get<std::string>("folder_path"); });
}

Result<MeetingDetails> get_meeting_with_transcripts(const Pool& pool, std::string_view meeting_id) {
  VL_TRY(check_id(meeting_id));
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();

  auto meeting = select_meeting(**connection, meeting_id);
  if (!meeting) return meeting.error();
  if (!*meeting) {
    VL_TRY(transaction->rollback());
    return row_not_found();
  }

  static const std::string transcripts_sql =
      fmt::format("SELECT * FROM transcripts WHERE meeting_id = ? {}", kTranscriptOrder);
  auto select = (*connection)->prepare(transcripts_sql);
  if (!select) return select.error();
  select->bind(1, meeting_id);
  auto rows = select->fetch_all<TranscriptRow>(TranscriptRow::read);
  if (!rows) return rows.error();
  VL_TRY(transaction->commit());

  const MeetingRow& found = **meeting;
  MeetingDetails details;
  details.id = found.id;
  details.title = found.title;
  details.created_at = found.created_at.to_rfc3339();
  details.updated_at = found.updated_at.to_rfc3339();
  details.participants = parse_participants(found.participants);
  details.transcripts.reserve(rows->size());
  for (auto& row : *rows) {
    details.transcripts.push_back(TranscriptSegment{std::move(row.id), std::move(row.transcript),
                                                    std::move(row.timestamp), row.audio_start_time,
                                                    row.audio_end_time, row.duration, std::move(row.speaker),
                                                    std::nullopt});
  }
  return details;
}

Result<bool> update_meeting_title(const Pool& pool, std::string_view meeting_id, std::string_view title) {
  VL_TRY(check_id(meeting_id));
  const std::string now = DateTimeUtc::now().to_plain();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  auto update = (*connection)->prepare("UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?");
  if (!update) return update.error();
  update->bind(1, title).bind(2, now).bind(3, meeting_id);
  auto changed = update->execute();
  if (!changed) return changed.error();
  if (*changed == 0) {
    VL_TRY(transaction->rollback());
    return false;
  }
  VL_TRY(transaction->commit());
  return true;
}

}  // namespace vl::database
