#include <nlohmann/json.hpp>

#include <vector>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "meetings/meetings_match_query.hpp"
#include "meetings/meetings_records.hpp"
#include "meetings/meetings_sql.hpp"
#include "database/repositories/transcript.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {
namespace {

constexpr const char* kListMeetings =
    "SELECT m.id, m.title, m.created_at, (SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = m.id) "
    "AS duration_seconds, (SELECT COUNT(DISTINCT t.speaker) FROM transcripts t WHERE t.meeting_id = m.id AND "
    "t.speaker IS NOT NULL AND t.speaker != '') AS speaker_count, EXISTS(SELECT 1 FROM summary_processes sp WHERE "
    "sp.meeting_id = m.id AND sp.status = 'completed' AND sp.result IS NOT NULL) AS has_summary, "
    "m.calendar_event_key, m.meeting_link FROM meetings m ORDER BY m.created_at DESC";

// The 100 best matches by BM25 with their excerpts. Ranking reads every match, so it is done in
// the index alone, and the outer scan cuts a snippet and reads the rows only for the ranked ones
// (the '+' keeps the list a filter of that one scan instead of one index query per listed row).
// Each row also carries how many were ranked: when every ranked match kept its segment and
// meeting rows, the answer equals kFullTextSearch.
constexpr std::string_view kSnippetColumn = "snippet";
constexpr const char* kRankedFullTextSearch =
    "WITH ranked AS MATERIALIZED (\n"
    "  SELECT rowid FROM transcripts_fts WHERE transcripts_fts MATCH ?1 ORDER BY bm25(transcripts_fts) LIMIT 100)\n"
    "SELECT m.id, m.title, snippet(transcripts_fts, 0, '', '', '\u2026', 24) AS snippet, t.timestamp,\n"
    "       (SELECT count(*) FROM ranked) AS ranked\n"
    "FROM transcripts_fts\n"
    "JOIN transcripts t ON t.rowid = transcripts_fts.rowid\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE transcripts_fts MATCH ?1 AND +transcripts_fts.rowid IN ranked\n"
    "ORDER BY bm25(transcripts_fts)";

// The defining statement, for when a ranked match lacked its rows.
constexpr const char* kFullTextSearch =
    "SELECT m.id, m.title, snippet(transcripts_fts, 0, '', '', '\u2026', 24) AS snippet, t.timestamp\n"
    "FROM transcripts_fts\n"
    "JOIN transcripts t ON t.rowid = transcripts_fts.rowid\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE transcripts_fts MATCH ?1\n"
    "ORDER BY bm25(transcripts_fts)\n"
    "LIMIT 100";

// The literal search: the segment's lower-cased text holds the pattern, whose wildcards are
// escaped with a backslash so the user's text is matched as written. Without an index every
// segment is compared, in row order.
constexpr const char* kLikeSearch =
    "SELECT m.id, m.title, t.transcript, t.timestamp\n"
    "FROM transcripts t\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE LOWER(t.transcript) LIKE ? ESCAPE '\\'\n"
    "ORDER BY t.rowid\n"
    "LIMIT 100";

// The same search over the candidates of the trigram index, still in row order: the index only
// leaves out segments that cannot hold the text, the comparison decides.
constexpr const char* kIndexedLikeSearch =
    "SELECT m.id, m.title, t.transcript, t.timestamp\n"
    "FROM transcripts_trigram g\n"
    "CROSS JOIN transcripts t ON t.rowid = g.rowid\n"
    "CROSS JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE transcripts_trigram MATCH ? AND LOWER(t.transcript) LIKE ? ESCAPE '\\'\n"
    "ORDER BY g.rowid\n"
    "LIMIT 100";

// The trigrams that begin with a text of one or two characters: the padded index gives every
// occurrence of such a text one of them.
constexpr const char* kTrigramsStartingWith =
    "SELECT term FROM transcripts_trigram_terms WHERE term >= ? AND term < ? ORDER BY term";

std::string like_pattern(std::string_view lowered) {
  std::string out = "%";
  for (char c : lowered) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

Result<TranscriptSearchHit> read_hit(const database::Row& row, std::string_view context_column) {
  TranscriptSearchHit hit;
  VL_TRY(database::read_into(row, "id", hit.id));
  VL_TRY(database::read_into(row, "title", hit.title));
  VL_TRY(database::read_into(row, context_column, hit.match_context));
  VL_TRY(database::read_into(row, "timestamp", hit.timestamp));
  return hit;
}

Result<std::vector<TranscriptSearchHit>> full_text_search(const database::Pool& pool, const std::string& match) {
  auto read = [](const database::Row& row) { return read_hit(row, kSnippetColumn); };
  std::int64_t ranked = 0;
  auto hits = sql::fetch_all<TranscriptSearchHit>(
      pool, kRankedFullTextSearch, [&](database::Statement& s) { s.bind(1, match); },
      [&](const database::Row& row) -> Result<TranscriptSearchHit> {
        auto count = row.get<std::int64_t>("ranked");
        if (!count) return count.error();
        ranked = *count;
        return read(row);
      });
  // No row at all tells nothing of what was ranked.
  if (!hits || (!hits->empty() && static_cast<std::int64_t>(hits->size()) == ranked)) return hits;
  return sql::fetch_all<TranscriptSearchHit>(
      pool, kFullTextSearch, [&](database::Statement& s) { s.bind(1, match); }, read);
}

// The index terms to look for when the lowered query is too short to hold a trigram, or none
// when the index cannot narrow it (its case folding may differ from the lower-casing).
Result<std::optional<std::string>> short_text_match(database::Connection& connection, std::string_view lowered) {
  if (lowered.empty() || text::fold_case(lowered) != lowered || !text::is_valid_utf8(lowered) ||
      lowered.find('\0') != std::string_view::npos)
    return std::optional<std::string>();
  auto terms = connection.prepare(kTrigramsStartingWith);
  if (!terms) return terms.error();
  // Every term beginning with the text sorts at or after it and before the text followed by
  // the highest byte that UTF-8 never uses.
  terms->bind(1, lowered).bind(2, std::string(lowered) + "\xff");
  auto found = terms->fetch_all<std::string>([](const database::Row& row) { return row.get<std::string>("term"); });
  if (!found) return found.error();
  terms->reset();
  if (found->empty()) return std::optional<std::string>(std::string());
  return std::optional<std::string>(any_term_query(*found));
}

Result<std::vector<TranscriptSearchHit>> literal_search(const database::Pool& pool, const std::string& query) {
  const std::string lowered = text::to_lower(query);
  const std::string pattern = like_pattern(lowered);
  auto connection = pool.acquire();
  if (!connection) return connection.error();

  // Without a usable trigram index (a query it cannot narrow, or a database lacking it) every
  // segment is compared.
  std::optional<std::string> match = trigram_match_query(lowered);
  if (!match) {
    auto short_match = short_text_match(**connection, lowered);
    if (short_match) match = std::move(short_match).value();
  }
  if (match && match->empty()) return std::vector<TranscriptSearchHit>();

  const bool indexed = match && (*connection)->prepare(kIndexedLikeSearch).ok();
  auto statement = (*connection)->prepare(indexed ? kIndexedLikeSearch : kLikeSearch);
  if (!statement) return statement.error();
  if (indexed)
    statement->bind(1, *match).bind(2, pattern);
  else
    statement->bind(1, pattern);
  auto hits = statement->fetch_all<TranscriptSearchHit>(
      [](const database::Row& row) { return read_hit(row, "transcript"); });
  if (!hits) return hits.error();
  for (auto& hit : *hits) hit.match_context = database::match_context(hit.match_context, query);
  return hits;
}

Result<std::vector<TranscriptSearchHit>> search(const database::Pool& pool, const std::string& query) {
  if (auto match = build_fts_match_query(query)) {
    auto hits = full_text_search(pool, *match);
    if (hits && !hits->empty()) return hits;
    if (!hits) log::error(kApiTarget, "FTS search failed for '{}', falling back to LIKE: {}", query, hits.error_text());
  }
  return literal_search(pool, query);
}

nlohmann::ordered_json json_array_of(const auto& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

}  // namespace

CommandResult api_get_meetings(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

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

CommandResult api_search_transcripts(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto query = context.arg<std::string>("query");
  if (!query) return query.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

  log::info(kApiTarget, "api_search_transcripts called with query: '{}', auth_token: {}", *query, given(*token));
  std::vector<TranscriptSearchHit> hits;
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
