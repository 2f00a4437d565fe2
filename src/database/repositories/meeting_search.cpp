#include "database/repositories/meeting_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "database/connection.hpp"
#include "database/repositories/first_line.hpp"
#include "database/transaction.hpp"
#include "support/log.hpp"

namespace vl::database {
namespace {

// What the list shows of one meeting `m`, computed from its segments and summary: the figures,
// kept on each row under their names with "list_" before them, and the texts the first line is
// taken from (the row keeps the line).
struct ListColumn {
  std::string_view name;
  std::string_view computed;
};
constexpr ListColumn kListFigures[] = {
    {"duration_seconds", "(SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = m.id)"},
    {"speaker_count",
     "(SELECT COUNT(DISTINCT t.speaker) FROM transcripts t WHERE t.meeting_id = m.id AND t.speaker IS NOT NULL "
     "AND t.speaker != '')"},
    {"has_summary",
     "EXISTS(SELECT 1 FROM summary_processes sp WHERE sp.meeting_id = m.id AND sp.status = 'completed' AND "
     "sp.result IS NOT NULL)"},
    {"has_transcript", "EXISTS(SELECT 1 FROM transcripts t WHERE t.meeting_id = m.id)"},
};
constexpr ListColumn kLineSources[] = {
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

// The kept figures and line of each row; a row marked stale has its figures and the line's
// sources computed instead (and no kept line). Newest first along the index of the times, and
// meetings of one time in the order they were stored.
const std::string& list_statement() {
  static const std::string statement = [] {
    // In the order MeetingListItem::read and list_meetings read them, at the places
    // visit_meeting_list reads them at.
    auto figure = [](std::size_t i) {
      const auto& c = kListFigures[i];
      return fmt::format("CASE WHEN m.list_stale THEN {} ELSE m.list_{} END AS {}", c.computed, c.name, c.name);
    };
    std::string out = fmt::format("SELECT m.id, m.title, m.created_at, {}, {}, {}, m.calendar_event_key, m.meeting_link, {}",
                                  figure(0), figure(1), figure(2), figure(3));
    for (const auto& c : kLineSources) out += fmt::format(", CASE WHEN m.list_stale THEN {} END AS {}", c.computed, c.name);
    return out + ", m.recording_started_at, m.audio_seconds, m.list_stale AS stale, CASE WHEN m.list_stale THEN NULL "
                 "ELSE m.list_first_line END AS first_line, CASE WHEN m.list_stale THEN NULL ELSE "
                 "m.list_first_line_from END AS first_line_from FROM meetings m ORDER BY m.created_at DESC, m.rowid";
  }();
  return statement;
}

// Each row's id with its figures and the line's sources computed, of the rows `where` picks.
std::string computed_rows(std::string_view where) {
  std::string out = "SELECT m.id";
  for (const auto& c : kListFigures) out += fmt::format(", {} AS {}", c.computed, c.name);
  for (const auto& c : kLineSources) out += fmt::format(", {} AS {}", c.computed, c.name);
  return out + " FROM meetings m WHERE " + std::string(where);
}

// The rows marked stale, with what their figures and line are made of; the partial index finds them.
const std::string& stale_statement() {
  static const std::string statement = computed_rows("m.list_stale = 1");
  return statement;
}

// Whether `text` is a valid time of whole seconds in the very form the list writes
// ("2025-03-01T09:30:00+00:00"), so that it is listed as stored instead of read and written again.
bool written_as_listed(std::string_view text) {
  constexpr std::string_view kForm = "0000-00-00T00:00:00+00:00";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == '0' && i < 19 ? !digit : text[i] != kForm[i]) return false;
  }
  auto number = [&](std::size_t at, std::size_t width) {
    int out = 0;
    for (std::size_t i = at; i < at + width; ++i) out = out * 10 + (text[i] - '0');
    return out;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  if (number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// One row's figures and the line's sources, computed; for a stale row met by the kept list.
const std::string& computed_entry_statement() {
  static const std::string statement = computed_rows("m.id = ?");
  return statement;
}

// The stored columns of every row, in the order of list_statement (a stale row's figures are
// computed by computed_entry_statement instead).
constexpr const char* kKeptList =
    "SELECT m.id, m.title, m.created_at, m.list_duration_seconds, m.list_speaker_count, m.list_has_summary, "
    "m.calendar_event_key, m.meeting_link, m.list_has_transcript, m.recording_started_at, m.audio_seconds, "
    "m.list_stale, m.list_first_line, m.list_first_line_from FROM meetings m ORDER BY m.created_at DESC, m.rowid LIMIT ?";

constexpr const char* kKeepEntry =
    "UPDATE meetings SET list_duration_seconds = ?, list_speaker_count = ?, list_has_summary = ?, "
    "list_has_transcript = ?, list_first_line = ?, list_first_line_from = ?, list_stale = 0 WHERE id = ?";

// A row of either statement as a list entry (without title and time for the stale ones).
Result<MeetingListItem> read_figures(const Row& row) {
  MeetingListItem out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "duration_seconds", out.duration_seconds));
  VL_TRY(read_into(row, "speaker_count", out.speaker_count));
  VL_TRY(read_into(row, "has_summary", out.has_summary));
  VL_TRY(read_into(row, "has_transcript", out.has_transcript));
  VL_TRY(read_into(row, "first_transcript", out.first_transcript));
  VL_TRY(read_into(row, "summary_markdown", out.summary_markdown));
  return out;
}

// The 100 best matches by BM25 with their excerpts, in one match: ordered by rank (BM25), the
// index sorts every match by its score alone and hands them out best first, so the snippet is cut
// and the rows read only for the ranked ones, in that order. Each row also carries how many were ranked: when every ranked match kept its segment and
// meeting rows, the answer equals kFullTextSearch.
constexpr std::string_view kSnippetColumn = "snippet";
constexpr const char* kRankedFullTextSearch =
    "WITH ranked AS MATERIALIZED (\n"
    "  SELECT rowid, snippet(transcripts_fts, 0, '', '', '\u2026', 24) AS snippet FROM transcripts_fts\n"
    "  WHERE transcripts_fts MATCH ?1 ORDER BY rank LIMIT 100)\n"
    "SELECT m.id, m.title, r.snippet AS snippet, t.timestamp,\n"
    "       (SELECT count(*) FROM ranked) AS ranked\n"
    "FROM ranked r\n"
    "CROSS JOIN transcripts t ON t.rowid = r.rowid\n"
    "CROSS JOIN meetings m ON m.id = t.meeting_id";

// The defining statement, for when a ranked match lacked its rows.
constexpr const char* kFullTextSearch =
    "SELECT m.id, m.title, snippet(transcripts_fts, 0, '', '', '\u2026', 24) AS snippet, t.timestamp\n"
    "FROM transcripts_fts\n"
    "JOIN transcripts t ON t.rowid = transcripts_fts.rowid\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE transcripts_fts MATCH ?1\n"
    "ORDER BY bm25(transcripts_fts)\n"
    "LIMIT 100";

// The pattern search: the segment's lower-cased text matches the query between two "%", a "%" or
// "_" the user typed staying a wildcard. Without an index every segment is compared, in row order.
constexpr const char* kLikeSearch =
    "SELECT m.id, m.title, t.transcript, t.timestamp\n"
    "FROM transcripts t\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE LOWER(t.transcript) LIKE ?\n"
    "ORDER BY t.rowid\n"
    "LIMIT 100";

// The same search over the candidates of the trigram index, still in row order: the index only
// leaves out segments that cannot hold the text, the comparison decides.
constexpr const char* kIndexedLikeSearch =
    "SELECT m.id, m.title, t.transcript, t.timestamp\n"
    "FROM transcripts_trigram g\n"
    "CROSS JOIN transcripts t ON t.rowid = g.rowid\n"
    "CROSS JOIN meetings m ON m.id = t.meeting_id\n"
    "WHERE transcripts_trigram MATCH ? AND LOWER(t.transcript) LIKE ?\n"
    "ORDER BY g.rowid\n"
    "LIMIT 100";

// The trigrams that begin with a text of one or two characters: the padded index gives every
// occurrence of such a text one of them.
constexpr const char* kTrigramsStartingWith =
    "SELECT term FROM transcripts_trigram_terms WHERE term >= ? AND term < ? ORDER BY term";

std::string like_pattern(std::string_view lowered) { return "%" + std::string(lowered) + "%"; }

Result<TranscriptSearchHit> read_hit(const Row& row, std::string_view context_column) {
  TranscriptSearchHit hit;
  VL_TRY(read_into(row, "id", hit.id));
  VL_TRY(read_into(row, "title", hit.title));
  VL_TRY(read_into(row, context_column, hit.match_context));
  VL_TRY(read_into(row, "timestamp", hit.timestamp));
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
  return select->fetch_all<MeetingListItem>([](const Row& row) -> Result<MeetingListItem> {
    auto item = MeetingListItem::read(row);
    if (!item) return item;
    bool stale = false;
    VL_TRY(read_into(row, "stale", stale));
    if (!stale) {
      VL_TRY(read_into(row, "first_line", item->first_line));
      VL_TRY(read_into(row, "first_line_from", item->first_line_from));
      item->line_kept = true;
    }
    return item;
  });
}

Status visit_meeting_list(const Pool& pool, const std::function<void(const MeetingListView&)>& visit,
                          std::optional<std::uint64_t> limit) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(kKeptList);
  if (!select) return select.error();
  // A negative LIMIT is none.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  select->bind(1, limit ? static_cast<std::int64_t>(std::min(*limit, kMost)) : std::int64_t{-1});
  // The columns by their place in kKeptList.
  enum Column : int {
    kId,
    kTitle,
    kCreatedAt,
    kDuration,
    kSpeakers,
    kHasSummary,
    kCalendarEventKey,
    kMeetingLink,
    kHasTranscript,
    kStartedAt,
    kAudioSeconds,
    kStale,
    kFirstLine,
    kFirstLineFrom,
  };
  std::optional<Statement> compute;
  for (;;) {
    auto has_row = select->step();
    if (!has_row) return has_row.error();
    if (!*has_row) return ok();
    const Row row = select->row();
    MeetingListView entry;
    std::optional<std::string_view> id, title;
    VL_TRY(read_into(row, kId, id));
    VL_TRY(read_into(row, kTitle, title));
    entry.id = id.value_or(std::string_view());
    entry.title = title.value_or(std::string_view());
    // A time stored otherwise (another form, a number) is read by the rules of times.
    const auto created_at = row.get<std::optional<std::string_view>>(kCreatedAt);
    if (created_at && *created_at && written_as_listed(**created_at)) {
      entry.created_at_text = **created_at;
    } else {
      VL_TRY(read_into(row, kCreatedAt, entry.created_at));
    }
    VL_TRY(read_into(row, kCalendarEventKey, entry.calendar_event_key));
    VL_TRY(read_into(row, kMeetingLink, entry.meeting_link));
    VL_TRY(read_into(row, kStartedAt, entry.started_at));
    VL_TRY(read_into(row, kAudioSeconds, entry.audio_seconds));
    bool stale = false;
    VL_TRY(read_into(row, kStale, stale));
    if (!stale) {
      VL_TRY(read_into(row, kDuration, entry.duration_seconds));
      VL_TRY(read_into(row, kSpeakers, entry.speaker_count));
      VL_TRY(read_into(row, kHasSummary, entry.has_summary));
      VL_TRY(read_into(row, kHasTranscript, entry.has_transcript));
      VL_TRY(read_into(row, kFirstLine, entry.first_line));
      VL_TRY(read_into(row, kFirstLineFrom, entry.first_line_from));
      visit(entry);
      continue;
    }
    // Read in the same snapshot, on the same connection, while the list's read is open.
    if (!compute) {
      auto prepared = (*connection)->prepare(computed_entry_statement());
      if (!prepared) return prepared.error();
      compute.emplace(std::move(prepared).value());
    }
    compute->reset();
    compute->bind(1, entry.id);
    auto computed = compute->fetch_optional<MeetingListItem>(read_figures);
    if (!computed) return computed.error();
    if (!*computed) return row_not_found();
    const MeetingListItem& figures = **computed;
    entry.duration_seconds = figures.duration_seconds;
    entry.speaker_count = figures.speaker_count;
    entry.has_summary = figures.has_summary;
    entry.has_transcript = figures.has_transcript;
    const ListLine made = list_line(figures.summary_markdown, figures.first_transcript);
    entry.first_line = made.text;
    entry.first_line_from = made.from;
    visit(entry);
  }
}

Status refresh_meeting_list_entries(Connection& connection) {
  // Outside a writer's transaction the rows are read and kept under the write lock, so that no
  // change between the two is lost.
  std::optional<Transaction> own;
  if (!connection.in_transaction()) {
    auto begun = Transaction::begin(connection, Transaction::Mode::immediate);
    if (!begun) return begun.error();
    own.emplace(std::move(begun).value());
  }
  std::vector<MeetingListItem> stale;
  {
    auto select = connection.prepare(stale_statement());
    if (!select) return select.error();
    auto rows = select->fetch_all<MeetingListItem>(read_figures);
    if (!rows) return rows.error();
    stale = std::move(rows).value();
  }
  for (const auto& entry : stale) {
    const ListLine line = list_line(entry.summary_markdown, entry.first_transcript);
    auto keep = connection.prepare(kKeepEntry);
    if (!keep) return keep.error();
    keep->bind(1, entry.duration_seconds)
        .bind(2, entry.speaker_count)
        .bind(3, static_cast<std::int64_t>(entry.has_summary))
        .bind(4, static_cast<std::int64_t>(entry.has_transcript))
        .bind(5, line.text)
        .bind(6, line.from)
        .bind(7, entry.id);
    auto kept = keep->execute();
    if (!kept) return kept.error();
  }
  if (own) return own->commit();
  return ok();
}

Status set_recording_facts(const Pool& pool, std::string_view meeting_id, const std::optional<DateTimeUtc>& started_at,
                           std::optional<double> audio_seconds) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto update = (*connection)->prepare(
      "UPDATE meetings SET recording_started_at = COALESCE(?, recording_started_at), audio_seconds = COALESCE(?, "
      "audio_seconds) WHERE id = ?");
  if (!update) return update.error();
  std::optional<std::string> started;
  if (started_at) started = started_at->to_rfc3339();
  update->bind(1, started).bind(2, audio_seconds).bind(3, meeting_id);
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
