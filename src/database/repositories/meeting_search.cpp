#include "database/repositories/meeting_search.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "database/connection.hpp"
#include "support/log.hpp"

namespace vl::database {
namespace {

// What the list shows of one meeting `m`, computed from its segments and summary. The meetings
// table keeps these on each row, under the names of `kListColumns` with "list_" before them.
struct ListColumn {
  std::string_view name;
  std::string_view computed;
};
constexpr ListColumn kListColumns[] = {
    {"duration_seconds", "(SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = m.id)"},
    {"speaker_count",
     "(SELECT COUNT(DISTINCT t.speaker) FROM transcripts t WHERE t.meeting_id = m.id AND t.speaker IS NOT NULL "
     "AND t.speaker != '')"},
    {"has_summary",
     "EXISTS(SELECT 1 FROM summary_processes sp WHERE sp.meeting_id = m.id AND sp.status = 'completed' AND "
     "sp.result IS NOT NULL)"},
    {"has_transcript", "EXISTS(SELECT 1 FROM transcripts t WHERE t.meeting_id = m.id)"},
    {"first_transcript",
     "COALESCE((SELECT substr(t.transcript, 1, 400) FROM transcripts t WHERE t.meeting_id = m.id AND "
     "t.audio_start_time IS NOT NULL AND trim(t.transcript) != '' ORDER BY t.audio_start_time, t.rowid LIMIT 1), "
     "(SELECT substr(t.transcript, 1, 400) FROM transcripts t WHERE t.meeting_id = m.id AND t.audio_start_time IS "
     "NULL AND trim(t.transcript) != '' ORDER BY t.rowid LIMIT 1))"},
    {"summary_markdown",
     "(SELECT substr(COALESCE(CASE json_type(sp.result, '$.markdown') WHEN 'text' THEN json_extract(sp.result, "
     "'$.markdown') END, CASE json_type(sp.result) WHEN 'text' THEN json_extract(sp.result, '$') END), 1, 2000) "
     "FROM summary_processes sp WHERE sp.meeting_id = m.id AND sp.status = 'completed' AND json_valid(sp.result))"},
};

// The kept figures of each row, and the computed ones of a row marked stale.
const std::string& list_statement() {
  static const std::string statement = [] {
    std::string out = "SELECT m.id, m.title, m.created_at, m.calendar_event_key, m.meeting_link";
    for (const auto& c : kListColumns)
      out += fmt::format(", CASE WHEN m.list_stale THEN {} ELSE m.list_{} END AS {}", c.computed, c.name, c.name);
    return out + " FROM meetings m ORDER BY m.created_at DESC";
  }();
  return statement;
}

// The rows marked stale brought up to date; the partial index finds them.
const std::string& refresh_statement() {
  static const std::string statement = [] {
    std::string out = "UPDATE meetings AS m SET ";
    for (const auto& c : kListColumns) out += fmt::format("list_{} = {}, ", c.name, c.computed);
    return out + "list_stale = 0 WHERE list_stale = 1";
  }();
  return statement;
}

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
    "       t.audio_start_time,\n"
    "       (SELECT count(*) FROM ranked) AS ranked\n"
    "FROM transcripts_fts\n"
    "JOIN transcripts t ON t.rowid = transcripts_fts.rowid\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE transcripts_fts MATCH ?1 AND +transcripts_fts.rowid IN ranked\n"
    "ORDER BY bm25(transcripts_fts)";

// The defining statement, for when a ranked match lacked its rows.
constexpr const char* kFullTextSearch =
    "SELECT m.id, m.title, snippet(transcripts_fts, 0, '', '', '\u2026', 24) AS snippet, t.timestamp,\n"
    "       t.audio_start_time\n"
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
    "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time\n"
    "FROM transcripts t\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE LOWER(t.transcript) LIKE ? ESCAPE '\\'\n"
    "ORDER BY t.rowid\n"
    "LIMIT 100";

// The same search over the candidates of the trigram index, still in row order: the index only
// leaves out segments that cannot hold the text, the comparison decides.
constexpr const char* kIndexedLikeSearch =
    "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time\n"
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

Result<TranscriptSearchHit> read_hit(const Row& row, std::string_view context_column) {
  TranscriptSearchHit hit;
  VL_TRY(read_into(row, "id", hit.id));
  VL_TRY(read_into(row, "title", hit.title));
  VL_TRY(read_into(row, context_column, hit.match_context));
  VL_TRY(read_into(row, "timestamp", hit.timestamp));
  if (row.has_column("audio_start_time")) VL_TRY(read_into(row, "audio_start_time", hit.audio_start_time));
  return hit;
}

template <class Read>
Result<std::vector<TranscriptSearchHit>> fetch_hits(const Pool& pool, const char* statement, std::string_view match,
                                                    Read&& read) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(statement);
  if (!select) return select.error();
  select->bind(1, match);
  return select->fetch_all<TranscriptSearchHit>(read);
}

}  // namespace

Result<std::vector<MeetingListItem>> list_meetings(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(list_statement());
  if (!select) return select.error();
  return select->fetch_all<MeetingListItem>(MeetingListItem::read);
}

Status refresh_meeting_list_entries(Connection& connection) {
  auto update = connection.prepare(refresh_statement());
  if (!update) return update.error();
  auto changed = update->execute();
  if (!changed) return changed.error();
  return ok();
}

void keep_meeting_list_current(Connection& connection) {
  // The list computes a row left stale itself: a failure here costs time, never a wrong figure.
  if (auto refreshed = refresh_meeting_list_entries(connection); !refreshed)
    log::warn("app_lib::database::meetings", "Could not bring the meeting list up to date: {}", refreshed.error_text());
}

Result<std::vector<TranscriptSearchHit>> full_text_search(const Pool& pool, std::string_view match) {
  auto read = [](const Row& row) { return read_hit(row, kSnippetColumn); };
  std::int64_t ranked = 0;
  auto hits = fetch_hits(pool, kRankedFullTextSearch, match, [&](const Row& row) -> Result<TranscriptSearchHit> {
    auto count = row.get<std::int64_t>("ranked");
    if (!count) return count.error();
    ranked = *count;
    return read(row);
  });
  // No row at all tells nothing of what was ranked.
  if (!hits || (!hits->empty() && static_cast<std::int64_t>(hits->size()) == ranked)) return hits;
  return fetch_hits(pool, kFullTextSearch, match, read);
}

Result<std::vector<TranscriptSearchHit>> literal_search(const Pool& pool, std::string_view lowered,
                                                        const std::optional<std::string>& index_match) {
  const std::string pattern = like_pattern(lowered);
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  if (index_match && index_match->empty()) return std::vector<TranscriptSearchHit>();

  // A database lacking the trigram index cannot prepare the narrowed statement.
  const bool indexed = index_match && (*connection)->prepare(kIndexedLikeSearch).ok();
  auto select = (*connection)->prepare(indexed ? kIndexedLikeSearch : kLikeSearch);
  if (!select) return select.error();
  if (indexed)
    select->bind(1, *index_match).bind(2, pattern);
  else
    select->bind(1, pattern);
  return select->fetch_all<TranscriptSearchHit>([](const Row& row) { return read_hit(row, "transcript"); });
}

Result<std::vector<std::string>> trigram_terms_starting_with(const Pool& pool, std::string_view prefix) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto terms = (*connection)->prepare(kTrigramsStartingWith);
  if (!terms) return terms.error();
  // Every term beginning with the prefix sorts at or after it and before the prefix followed by
  // the highest byte that UTF-8 never uses.
  terms->bind(1, prefix).bind(2, std::string(prefix) + "\xff");
  auto found = terms->fetch_all<std::string>([](const Row& row) { return row.get<std::string>("term"); });
  terms->reset();
  return found;
}

}  // namespace vl::database
