/*
 * Answers two page commands from the meeting library, the list of meetings and the transcript
 * search, each as a JSON array. Both fetch the database pool and their arguments first and return
 * the first error they meet. The search asks the full-text index, and turns to a LIKE scan when
 * the index fails, finds nothing or has no usable word to look for. Either way the rows pass
 * through read_hit, so the page gets the same record shape from both paths.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "api/meetings_command_support.hpp"
#include "api/meetings_commands.hpp"
#include "api/meetings_match_query.hpp"
#include "api/meetings_records.hpp"
#include "api/meetings_sql.hpp"
#include "database/repositories/transcript.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {
namespace {

// MAX over no rows is NULL, so a meeting without transcripts has a null duration rather than 0,
// while its speaker count is 0. The column aliases are what the record reader can look up by name.
constexpr const char* kListMeetings =
    "SELECT m.id, m.title, m.created_at, (SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = m.id) "
    "AS duration_seconds, (SELECT COUNT(DISTINCT t.speaker) FROM transcripts t WHERE t.meeting_id = m.id AND "
    "t.speaker IS NOT NULL AND t.speaker != '') AS speaker_count, EXISTS(SELECT 1 FROM summary_processes sp WHERE "
    "sp.meeting_id = m.id AND sp.status = 'completed' AND sp.result IS NOT NULL) AS has_summary, "
    "m.calendar_event_key, m.meeting_link FROM meetings m ORDER BY m.created_at DESC";

// SQLite names an unaliased expression column after its text.
constexpr std::string_view kSnippetColumn = "snippet(transcripts_fts, 0, '', '', '\u2026', 24)";
// The snippet expression has no alias, so read_hit must ask for the column by the same text; both
// take it from kSnippetColumn. bm25 gives better matches smaller values, so the ascending order
// puts the best first.
const std::string kFullTextSearch = fmt::format(
    "SELECT m.id, m.title, {}, t.timestamp\n"
    "                 FROM transcripts_fts\n"
    "                 JOIN transcripts t ON t.rowid = transcripts_fts.rowid\n"
    "                 JOIN meetings m ON m.id = t.meeting_id\n"
    "                 WHERE transcripts_fts MATCH ?\n"
    "                 ORDER BY bm25(transcripts_fts)\n"
    "                 LIMIT 100",
    kSnippetColumn);

// The user's text is matched literally: its wildcards are escaped with a backslash.
constexpr const char* kLikeSearch =
    "SELECT m.id, m.title, t.transcript, t.timestamp\n"
    "             FROM meetings m\n"
    "             JOIN transcripts t ON m.id = t.meeting_id\n"
    "             WHERE LOWER(t.transcript) LIKE ? ESCAPE '\\'\n"
    "             LIMIT 100";

// Lowercases the query because the statement compares it with LOWER(transcript). For example,
// "50%_Off" becomes "%50\%\_off%", which finds that text anywhere in a transcript.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : text::to_lower(query)) {
    // The backslash is escaped as well, since it is the escape character itself.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Both statements share this reader and differ only in the column that holds the context. The
// first column that cannot be read ends it with that error.
Result<TranscriptSearchHit> read_hit(const database::Row& row, std::string_view context_column) {
  TranscriptSearchHit hit;
  VL_TRY(database::read_into(row, "id", hit.id));
  VL_TRY(database::read_into(row, "title", hit.title));
  VL_TRY(database::read_into(row, context_column, hit.match_context));
  VL_TRY(database::read_into(row, "timestamp", hit.timestamp));
  return hit;
}

Result<std::vector<TranscriptSearchHit>> search(const database::Pool& pool, const std::string& query) {
  if (auto match = build_fts_match_query(query)) {
    auto hits = sql::fetch_all<TranscriptSearchHit>(
        pool, kFullTextSearch, [&](database::Statement& s) { s.bind(1, *match); },
        [](const database::Row& row) { return read_hit(row, kSnippetColumn); });
    // An empty answer is not final: the index matches words from their start, so "eting" misses
    // "meeting" there but is found by LIKE.
    if (hits && !hits->empty()) return hits;
    if (!hits) log::error(kApiTarget, "FTS search failed for '{}', falling back to LIKE: {}", query, hits.error_text());
  }
  const std::string pattern = like_pattern(query);
  auto hits = sql::fetch_all<TranscriptSearchHit>(
      pool, kLikeSearch, [&](database::Statement& s) { s.bind(1, pattern); },
      [](const database::Row& row) { return read_hit(row, "transcript"); });
  if (!hits) return hits.error();
  // The LIKE statement returns the whole transcript instead of a snippet, so the context is
  // derived here from that text and the query.
  for (auto& hit : *hits) hit.match_context = database::match_context(hit.match_context, query);
  return hits;
}

// Starts as an explicit array so that no records give [] and not null.
nlohmann::ordered_json json_array_of(const auto& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

}  // namespace

app::CommandResult api_get_meetings(app::CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

  // The token plays no part in the query; it is merely passed through given() for the log.
  log::info(kApiTarget, "api_get_meetings called with auth_token(native) : {}", given(*token));
  auto meetings = sql::fetch_all<MeetingListItem>(
      *pool, kListMeetings, [](database::Statement&) {}, MeetingListItem::read);
  if (!meetings) {
    log::error(kApiTarget, "Error getting meetings: {}", meetings.error_text());
    return meetings.error();
  }
  log::info(kApiTarget, "Successfully got {} meetings", meetings->size());
  return json_array_of(*meetings);
}

app::CommandResult api_search_transcripts(app::CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto query = context.arg<std::string>("query");
  if (!query) return query.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

  log::info(kApiTarget, "api_search_transcripts called with query: '{}', auth_token: {}", *query, given(*token));
  std::vector<TranscriptSearchHit> hits;
  // A blank query skips the database and is answered with an empty array, not an error.
  if (!text::trim(*query).empty()) {
    auto found = search(*pool, *query);
    if (!found) {
      log::error(kApiTarget, "Error searching transcripts for query '{}': {}", *query, found.error_text());
      return fail("Failed to search transcripts: " + found.error_text());
    }
    hits = std::move(found).value();
  }
  log::info(kApiTarget, "Search completed successfully with {} results.", hits.size());
  return json_array_of(hits);
}

}  // namespace vl::api
