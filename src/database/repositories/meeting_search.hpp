#pragma once
// The meeting list and the transcript search: the word index (FTS5, ranked by BM25), the literal
// search over lower-cased text narrowed by the trigram index when it can be, and the trigram
// index's terms. The match expressions are built by the caller; every value is bound.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/datetime.hpp"
#include "database/pool.hpp"
#include "database/repositories/meeting.hpp"
#include "support/result.hpp"

namespace vl::database {

class Connection;

struct TranscriptSearchHit {
  std::string id;  // the meeting's id
  std::string title;
  std::string match_context;
  std::string timestamp;  // the segment's time stamp text
};

// Every meeting, newest created_at first, with its duration (the latest segment end), the number
// of distinct non-empty speakers and whether a completed summary with a result exists; also the
// start of its first non-blank segment in time order (400 characters) and of its completed
// summary's Markdown (2000 characters), for the line the list shows.
// The figures are kept on each meeting's row (a row whose segments or summary changed since is
// computed afresh), so the list is one read of the meetings table.
Result<std::vector<MeetingListItem>> list_meetings(const Pool& pool);

// One entry of that list with its line made, its texts seen where they lie: valid only during
// the call it is given to.
struct MeetingListView {
  std::string_view id;
  std::string_view title;
  DateTimeUtc created_at;
  // The stored time when it is already in the form the list writes (created_at is then not read).
  std::string_view created_at_text;
  std::optional<double> duration_seconds;
  std::int64_t speaker_count = 0;
  bool has_summary = false;
  std::optional<std::string_view> calendar_event_key;
  std::optional<std::string_view> meeting_link;
  bool has_transcript = true;
  std::optional<std::string_view> first_line;
  std::optional<std::string_view> first_line_from;
  std::optional<std::string_view> started_at;
  std::optional<double> audio_seconds;
};

// The entries of list_meetings in its order (the first `limit` of them when given), each given to
// `visit` as its row is read, without copying them into a list; the first failure ends the read.
Status visit_meeting_list(const Pool& pool, const std::function<void(const MeetingListView&)>& visit,
                          std::optional<std::uint64_t> limit = std::nullopt);

// Brings the kept figures of every meeting marked stale up to date. Writers of segments or
// summaries call keep_meeting_list_current before they commit, which logs a failure instead of
// failing the write: a row left stale is still listed rightly.
Status refresh_meeting_list_entries(Connection& connection);

// Keeps when a meeting's recording began and how long its audio is, for the list; a value not
// given leaves the stored one.
Status set_recording_facts(const Pool& pool, std::string_view meeting_id, const std::optional<DateTimeUtc>& started_at,
                           std::optional<double> audio_seconds);
void keep_meeting_list_current(Connection& connection);

// The 100 best matches of `match` (an FTS5 expression) by BM25, each with its snippet (24 tokens,
// "…" where cut) as the match context. Ranking is done in the index alone; when a ranked match
// lacks its segment or meeting row the defining statement is run instead, so the answer is
// always that of the plain join.
Result<std::vector<TranscriptSearchHit>> full_text_search(const Pool& pool, std::string_view match);

// The first 100 segments in row order whose lower-cased text contains `lowered` literally (its
// '%', '_' and '\' are matched as written), with the segment's whole text as the match context.
// `index_match`, a trigram index expression every such segment satisfies, narrows the candidates
// when given and the database has the index; otherwise every segment is compared. An empty
// `index_match` means no segment can hold the text: the answer is empty.
Result<std::vector<TranscriptSearchHit>> literal_search(const Pool& pool, std::string_view lowered,
                                                        const std::optional<std::string>& index_match);

// The trigram index's terms that begin with `prefix` (one or two characters, well-formed UTF-8
// without NUL), in term order.
Result<std::vector<std::string>> trigram_terms_starting_with(const Pool& pool, std::string_view prefix);

}  // namespace vl::database
