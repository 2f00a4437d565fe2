/*
 * Answers the interface's questions about one stored meeting: a page of its transcripts, its
 * metadata alone, or the meeting together with its transcripts. Each handler reads its arguments
 * first, asks the repository, and turns the record it gets into JSON. Failures are logged and
 * returned with a prefix naming the step, while the paged handler leaves the querying and page
 * arithmetic to a helper.
 */
#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "meetings/meetings_records.hpp"
#include "database/error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {
namespace {

// Builds one page from two queries, the total first and then the rows. A blank id is refused
// before either of them, and a failure of either ends the page, so a caller never gets rows
// without a total.
Result<TranscriptPage> read_page(const database::Pool& pool, const std::string& meeting_id, std::int64_t limit,
                                 std::int64_t offset) {
  if (text::trim(meeting_id).empty()) return database::protocol_error("meeting_id cannot be empty");
  auto total = database::count_transcripts(pool, meeting_id);
  if (!total) return total.error();
  auto rows = database::get_transcripts_page(pool, meeting_id, limit, offset);
  if (!rows) return rows.error();

  TranscriptPage page;
  page.total_count = *total;
  // Logged before the loop below moves the strings out of the rows.
  log::info(kApiTarget, "Successfully retrieved {} transcripts for meeting {} (total: {})", rows->size(), meeting_id,
            page.total_count);
  for (auto& row : *rows) {
    page.transcripts.push_back(TranscriptSegment{std::move(row.id), std::move(row.transcript), std::move(row.timestamp),
                                                 row.audio_start_time, row.audio_end_time, row.duration,
                                                 std::move(row.speaker), std::nullopt});
  }
  // An offset so large that the sum overflows lies past every row.
  std::int64_t reached = 0;
  // The sum uses the rows that came back, not the limit asked for, so a short last page is counted
  // right.
  bool overflow = __builtin_add_overflow(offset, static_cast<std::int64_t>(page.transcripts.size()), &reached);
  // With 75 transcripts, offset 40 and 20 rows reach 60, so more remain; offset 60 and 15 rows
  // reach 75, which is the end.
  page.has_more = !overflow && reached < page.total_count;
  return page;
}

}  // namespace

CommandResult api_get_meeting_transcripts(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto limit = context.arg<std::int64_t>("limit");
  if (!limit) return limit.error();
  auto offset = context.arg<std::int64_t>("offset");
  if (!offset) return offset.error();

  log::info(kApiTarget, "api_get_meeting_transcripts called for meeting_id: {}, limit: {}, offset: {}", *meeting_id,
            *limit, *offset);
  auto page = read_page(*pool, *meeting_id, *limit, *offset);
  if (!page) {
    // The log and the answer carry the same cause; the handler only adds its own prefix, also for
    // the blank id refused in the helper.
    log::error(kApiTarget, "Error retrieving transcripts for meeting {}: {}", *meeting_id, page.error_text());
    return fail("Failed to retrieve transcripts: " + page.error_text());
  }
  return to_json(*page);
}

CommandResult api_get_meeting_metadata(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();

  log::info(kApiTarget, "api_get_meeting_metadata called for meeting_id: {}", *meeting_id);
  auto row = database::get_meeting_by_id(*pool, *meeting_id);
  if (!row) {
    log::error(kApiTarget, "Error retrieving meeting metadata {}: {}", *meeting_id, row.error_text());
    return fail("Failed to retrieve meeting metadata: " + row.error_text());
  }
  // A query that worked but found no row is a warning with its own text, apart from the database
  // failure above.
  if (!*row) {
    log::warn(kApiTarget, "Meeting not found: {}", *meeting_id);
    return fail("Meeting not found: " + *meeting_id);
  }
  // A reference into the row held by this function, valid until the return below has copied what
  // it needs.
  const database::MeetingRow& found = **row;
  log::info(kApiTarget, "Successfully retrieved meeting metadata {}", *meeting_id);
  return to_json(MeetingMetadata{found.id, found.title, found.created_at.to_rfc3339(), found.updated_at.to_rfc3339(),
                                 found.folder_path, database::parse_participants(found.participants), found.started_at});
}

CommandResult api_get_meeting(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto token = context.optional_arg<std::string>("authToken");
  // A token that cannot be read ends the command before the database is asked.
  if (!token) return token.error();

  log::info(kApiTarget, "api_get_meeting called(native) for meeting_id: {}, auth_token: {}", *meeting_id,
            given(*token));
  auto details = database::get_meeting_with_transcripts(*pool, *meeting_id);
  // There is no separate case for an absent row here: whatever the repository reports as an error
  // gets the same prefix.
  if (!details) {
    log::error(kApiTarget, "Error retrieving meeting {}: {}", *meeting_id, details.error_text());
    return fail("Failed to retrieve meeting: " + details.error_text());
  }
  log::info(kApiTarget, "Successfully retrieved meeting {}", *meeting_id);
  return to_json(*details);
}

}  // namespace vl::api
