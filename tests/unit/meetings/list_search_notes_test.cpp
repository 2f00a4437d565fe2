/*
 * Runs the meeting list, transcript search and meeting notes commands against a test database and
 * compares their answers, mostly as exact JSON text. Rows come in either through the program's own
 * writers or through plain SQL, which leaves a meeting marked stale until
 * refresh_meeting_list_entries brings its kept figures up to date. The list tests therefore ask
 * before and after that refresh and expect the same answer. The search tests cover the word index
 * and the literal fallback, and hold the command against plain SQL statements in reference_search.
 */
#include <algorithm>
#include <functional>
#include <thread>

#include "meetings/meetings_match_query.hpp"
#include "database/repositories/imported_meeting.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/transcript_replace.hpp"
#include "support/text.hpp"
#include "unit/meetings/meetings_fixture.hpp"

namespace vl::test {
namespace {

class ListSearchNotes : public MeetingsDb {
 protected:
  // The list as answered from the figures kept on each row, after checking that no row is marked
  // stale, and the list computed afresh (every row marked): "" when both agree, else both.
  std::string kept_against_computed() {
    // The marks are counted before anything else, because the UPDATE below sets list_stale on
    // every row and would hide a row that the writer under test had left stale.
    const std::string stale = value("SELECT CAST(count(*) AS TEXT) AS value FROM meetings WHERE list_stale != 0");
    const std::string kept = answer("api_get_meetings");
    exec(pool(), "UPDATE meetings SET list_stale = 1");
    const std::string computed = answer("api_get_meetings");
    {
      auto connection = pool().acquire();
      // Refreshing clears the marks set above, so the next call starts from kept figures again and
      // a difference is reported for the writer that caused it, not for those after it.
      EXPECT_TRUE(database::refresh_meeting_list_entries(**connection).ok());
    }
    if (stale == "0" && kept == computed) return "";
    return "stale rows: " + stale + "\nkept:     " + kept + "\ncomputed: " + computed;
  }
};

TEST_F(ListSearchNotes, list_gives_figures_per_meeting_newest_first) {
  EXPECT_EQ(answer("api_get_meetings"), "[]");
  // The three times are written in different forms: without a zone, with a fraction and an offset,
  // and in UTC. The list gives them all in UTC, so 12:00:00.5+02:00 becomes 10:00:00.500+00:00.
  exec(pool(), R"(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES
      ('old', 'Old', '2025-03-01 09:30:00', 'x'),
      ('mid', 'Mid', '2025-03-02T12:00:00.5+02:00', 'x'),
      ('new', 'New', '2025-03-03T00:00:00+00:00', 'x');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_end_time, speaker) VALUES
      ('t1', 'mid', 'a', 't', 4.5, 'Ann'), ('t2', 'mid', 'b', 't', 9.25, 'ann'),
      ('t3', 'mid', 'c', 't', NULL, ''), ('t4', 'mid', 'd', 't', 1.0, NULL), ('t5', 'mid', 'e', 't', 2.0, 'Ann');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
      ('mid', 'completed', 'x', 'x', '{}'), ('old', 'completed', 'x', 'x', NULL), ('new', 'failed', 'x', 'x', '{}');
    UPDATE meetings SET calendar_event_key = 'evt', meeting_link = 'https://m' WHERE id = 'mid';
  )");
  // For 'mid' the duration is the greatest end time, 9.25, not that of the segment stored last,
  // 2.0. The speaker count of 2 fits Ann and ann counted apart, with the empty and NULL speakers
  // left out. has_summary needs both a completed status and a result: 'old' has no result and
  // 'new' failed. The result '{}' counts as a summary but holds no text, so the first line comes
  // from the transcript.
  EXPECT_EQ(answer("api_get_meetings", R"({"authToken":null})"),
            R"([{"id":"new","title":"New","created_at":"2025-03-03T00:00:00+00:00","duration_seconds":null,)"
            R"("speaker_count":0,"has_summary":false,"calendar_event_key":null,"meeting_link":null,"has_transcript":false,)"
            R"("first_line":null,"first_line_from":null,"started_at":null,"audio_seconds":null},)"
            R"({"id":"mid","title":"Mid","created_at":"2025-03-02T10:00:00.500+00:00","duration_seconds":9.25,)"
            R"("speaker_count":2,"has_summary":true,"calendar_event_key":"evt","meeting_link":"https://m","has_transcript":true,)"
            R"("first_line":"a","first_line_from":"transcript","started_at":null,"audio_seconds":null},)"
            R"({"id":"old","title":"Old","created_at":"2025-03-01T09:30:00+00:00","duration_seconds":null,)"
            R"("speaker_count":0,"has_summary":false,"calendar_event_key":null,"meeting_link":null,"has_transcript":false,)"
            R"("first_line":null,"first_line_from":null,"started_at":null,"audio_seconds":null}])");
}

// Meetings stored at the same time keep the order they were stored in, whichever way the times
// are ordered; a meeting's figures follow it when its row moves.
TEST_F(ListSearchNotes, meetings_of_one_time_are_listed_in_the_order_they_were_stored) {
  // 'b' and 'e' share the later day, and 'a', 'c' and 'd' the earlier one. Only 'c' has a segment,
  // so a figure that ended up on the wrong row would show.
  exec(pool(), R"(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES
      ('a', 'A', '2025-03-01T00:00:00+00:00', 'x'), ('b', 'B', '2025-03-02T00:00:00+00:00', 'x'),
      ('c', 'C', '2025-03-01T00:00:00+00:00', 'x'), ('d', 'D', '2025-03-01T00:00:00+00:00', 'x'),
      ('e', 'E', '2025-03-02T00:00:00+00:00', 'x');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_end_time) VALUES ('c1', 'c', 'Said', 't', 3.5);)");
  // The first round lists rows still marked stale, as plain SQL wrote them; the refresh at the end
  // of the round makes the second one answer from the kept figures.
  for (int kept = 0; kept < 2; ++kept) {
    const auto listed = nlohmann::json::parse(answer("api_get_meetings"));
    std::string ids;
    // The duration follows the id directly, so "c3.5" says that meeting c lasts 3.5 seconds and
    // "anull" that meeting a has no duration.
    for (const auto& item : listed) ids += item["id"].get<std::string>() + item["duration_seconds"].dump() + " ";
    EXPECT_EQ(ids, "bnull enull anull c3.5 dnull ") << kept;
    // The first rows alone are the start of the same answer.
    const auto whole = nlohmann::ordered_json::parse(answer("api_get_meetings"));
    // Limit 0 must give an empty array, and 9, which is more than the five meetings, the whole
    // list. The expected text is built with ordered_json, since plain json would sort the keys and
    // the dumps could not be compared.
    for (const int limit : {0, 1, 3, 5, 9}) {
      nlohmann::ordered_json first = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < std::min<std::size_t>(static_cast<std::size_t>(limit), whole.size()); ++i)
        first.push_back(whole[i]);
      EXPECT_EQ(answer("api_get_meetings", R"({"limit":)" + std::to_string(limit) + "}"), first.dump())
          << kept << " " << limit;
    }
    // A negative number, a string and a fraction are refused with an error instead of being read
    // as no limit. Searching backwards from position 0 can match only at the start, so this tests
    // for a prefix.
    for (const char* wrong : {R"({"limit":-1})", R"({"limit":"3"})", R"({"limit":1.5})"})
      EXPECT_EQ(answer("api_get_meetings", wrong).rfind("error: ", 0), 0u) << wrong;
    auto connection = pool().acquire();
    ASSERT_TRUE(database::refresh_meeting_list_entries(**connection).ok());
  }
}

TEST_F(ListSearchNotes, list_line_is_the_summary_first_else_the_earliest_spoken_segment) {
  // Each meeting stands for one rule. 'sum' has both sources and the summary wins. 'txt' has none,
  // so its segments count: the one at 0 is blank, the one at 1.5 comes before the one at 9.5, and
  // the one without a time does not win. 'str' holds a JSON string in place of an object. 'bad'
  // holds broken JSON and 'run' is still pending, so both fall back to the transcript. In the raw
  // literal \n stays two characters, which the JSON reader turns into a line break.
  exec(pool(), R"(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES
      ('sum', 'S', '2025-03-05T00:00:00+00:00', 'x'), ('txt', 'T', '2025-03-04T00:00:00+00:00', 'x'),
      ('str', 'R', '2025-03-03T00:00:00+00:00', 'x'), ('bad', 'B', '2025-03-02T00:00:00+00:00', 'x'),
      ('run', 'U', '2025-03-01T00:00:00+00:00', 'x');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES
      ('s1', 'sum', 'Spoken first', 't', 0),
      ('t1', 'txt', 'Said later', 't', 9.5), ('t2', 'txt', '   ', 't', 0), ('t3', 'txt', 'Said  first', 't', 1.5),
      ('t4', 'txt', 'No time', 't', NULL),
      ('b1', 'bad', 'From the transcript', 't', 0), ('u1', 'run', 'Still running', 't', 0);
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
      ('sum', 'completed', 'x', 'x', '{"markdown":"# Title\n\n**Summary**\n\nWe chose the *blue* plan."}'),
      ('str', 'completed', 'x', 'x', '"- A summary stored as a string"'),
      ('bad', 'completed', 'x', 'x', '{"markdown": broken'),
      ('run', 'pending', 'x', 'x', '{"markdown":"Not finished"}');
  )");
  const auto listed = nlohmann::json::parse(answer("api_get_meetings"));
  std::string lines;
  for (const auto& item : listed)
    lines += item["id"].get<std::string>() + "=" + item["first_line"].dump() + "/" + item["first_line_from"].dump() + " ";
  EXPECT_EQ(lines, R"(sum="We chose the blue plan."/"summary" txt="Said first"/"transcript" )"
                   R"(str="A summary stored as a string"/"summary" bad="From the transcript"/"transcript" )"
                   R"(run="Still running"/"transcript" )");
}

// Rows written outside the program are marked stale and listed from their segments; once brought
// up to date the kept figures answer the same.
TEST_F(ListSearchNotes, rows_written_elsewhere_are_listed_rightly_before_and_after_they_are_kept) {
  exec(pool(), R"(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('a', 'A', '2025-03-01T00:00:00+00:00', 'x');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker) VALUES
      ('a1', 'a', 'Hello there', 't', 0, 4.5, 'Ann'), ('a2', 'a', 'Hi', 't', 5, 9.25, 'Bo');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
      ('a', 'completed', 'x', 'x', '{"markdown":"We agreed."}');)");
  EXPECT_EQ(value("SELECT CAST(list_stale AS TEXT) AS value FROM meetings"), "1");
  // This answer is taken while the row is still stale and is the yardstick for the last check,
  // which asks again after the refresh.
  const std::string listed = answer("api_get_meetings");
  EXPECT_NE(listed.find(R"("duration_seconds":9.25,"speaker_count":2,"has_summary":true)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("first_line":"We agreed.")"), std::string::npos) << listed;
  {
    auto connection = pool().acquire();
    ASSERT_TRUE(database::refresh_meeting_list_entries(**connection).ok());
  }
  EXPECT_EQ(value("SELECT CAST(list_stale AS TEXT) AS value FROM meetings"), "0");
  EXPECT_EQ(answer("api_get_meetings"), listed);
}

// Every writer of segments or summaries leaves the figures it changed kept on the meeting's row.
TEST_F(ListSearchNotes, every_writer_keeps_the_listed_figures_current) {
  using database::TranscriptSegment;
  // The sixth value, the duration, is derived from start and end, so the segments cannot
  // contradict themselves.
  auto segment = [](std::string id, std::string text, double start, double end, std::optional<std::string> speaker) {
    return TranscriptSegment{std::move(id), std::move(text), "t", start, end, end - start, std::move(speaker), {}};
  };
  // The first segment is blank on purpose: the listed line has to come from "Opening words" until
  // the "edit text" step gives that segment words of its own.
  const std::vector<TranscriptSegment> first = {segment("s1", "  ", 0, 2, "Ann"), segment("s2", "Opening words", 2, 6, "Bo"),
                                                segment("s3", "More", 6, 11.5, "Ann")};
  std::string id;
  std::string segment_id;
  const database::Pool& db = pool();
  // The steps run in this order and build on each other. "save" fills id, "edit text" fills
  // segment_id, and later steps use both, so the lambdas capture them by reference and read them
  // only when called. Moving a step before the one that fills its variable would make it work on
  // an empty id.
  const std::vector<std::pair<std::string, std::function<bool()>>> writers = {
      {"save", [&] {
         auto saved = database::create_meeting_with_transcripts(db, "Plans", first, std::nullopt);
         if (saved) id = *saved;
         return saved.ok();
       }},
      {"save for a folder", [&] {
         return database::create_meeting_for_folder(db, "Folder", first, "/r/folder", std::nullopt).ok();
       }},
      {"import", [&] { return database::insert_imported_meeting(db, "imported", "Imported", "2025-01-01T00:00:00+00:00",
                                                                 "/r/imported", first).ok(); }},
      {"edit text", [&] {
         // The stored id is looked up by the blank text rather than taken to be "s1". It has to be
         // read before the update, because afterwards no segment of this meeting has that text.
         segment_id = value("SELECT id AS value FROM transcripts WHERE meeting_id = '" + id + "' AND transcript = '  '");
         return database::update_transcript_text(db, segment_id, "Now the first words").ok();
       }},
      {"relabel segments", [&] {
         const std::vector<std::pair<std::string, std::string>> labels = {{segment_id, "Cleo"}};
         return database::update_speaker_labels(db, labels).ok();
       }},
      {"rename a speaker", [&] { return database::rename_speaker_in_meeting(db, id, "Ann", "Bo").ok(); }},
      {"summary started", [&] { return database::create_or_reset_summary_process(db, id).ok(); }},
      {"summary completed", [&] {
         return database::mark_summary_completed(db, id, R"({"markdown":"# T\n\nThe plan holds."})", 1, 0.5).ok();
       }},
      {"summary edited", [&] { return database::save_edited_summary(db, id, R"({"markdown":"Edited line."})").ok(); }},
      {"summary again, failed", [&] {
         // Each of these outcomes begins with a reset, so the step covers two writers: the one
         // that starts a summary again and the one that ends it.
         return database::create_or_reset_summary_process(db, id).ok() && database::mark_summary_failed(db, id, "x").ok();
       }},
      {"summary again, cancelled", [&] {
         return database::create_or_reset_summary_process(db, id).ok() && database::mark_summary_cancelled(db, id).ok();
       }},
      {"summary again, interrupted", [&] {
         return database::create_or_reset_summary_process(db, id).ok() &&
                database::fail_interrupted_summaries(db, "x").ok();
       }},
      {"summary cancelled by the user", [&] {
         return database::create_or_reset_summary_process(db, id).ok() && database::cancel_summary_process(db, id).ok();
       }},
      {"transcribed again", [&] {
         // The new take is shorter than the old one, ending at 3.25 instead of 11.5, and names no
         // speaker. Figures that could only grow, or that were left from the replaced segments,
         // would differ from the computed ones here.
         const std::vector<TranscriptSegment> again = {segment("n1", "Second take", 1, 3.25, std::nullopt)};
         return database::replace_meeting_transcripts(db, id, again).ok();
       }},
  };
  // The comparison takes in every meeting stored so far, so a writer that disturbs the row of
  // another meeting is noticed too. ASSERT stops at a failed write, since the steps after it
  // depend on its rows.
  for (const auto& [name, write] : writers) {
    ASSERT_TRUE(write()) << name;
    EXPECT_EQ(kept_against_computed(), "") << name;
  }
  // A recording's start and audio length are listed as kept; a value not given keeps the stored one.
  ASSERT_TRUE(database::set_recording_facts(db, id, *database::DateTimeUtc::parse("2025-03-01T10:29:00+02:00"), 90.5).ok());
  ASSERT_TRUE(database::set_recording_facts(db, id, std::nullopt, std::nullopt).ok());
  // 10:29 at an offset of two hours is listed as 08:29 in UTC, and both values are still there
  // after the call that gave neither.
  EXPECT_NE(answer("api_get_meetings").find(R"("started_at":"2025-03-01T08:29:00+00:00","audio_seconds":90.5})"),
            std::string::npos);
}

// Each stored time is listed as the rules of times read it, or fails the list as they do.
TEST_F(ListSearchNotes, list_gives_each_time_as_it_reads) {
  // Each entry is a piece of SQL with its own quotes, so that the last can go in as a bare number.
  // The dates include a leap day that exists, in 2024, and one that does not, in 2023.
  const std::string times[] = {"'2024-02-29T23:59:59+00:00'", "'2023-02-29T00:00:00+00:00'", "'2025-13-01T00:00:00+00:00'",
                               "'2025-01-01T24:00:00+00:00'", "'2025-01-01T00:00:60+00:00'", "'0000-01-01T00:00:00+00:00'",
                               "'2025-01-01T00:00:00+01:00'", "'2025-01-01T00:00:00.250+00:00'", "'2025-1-01T00:00:00+00:00'",
                               "1700000000"};
  for (const auto& time : times) {
    // The table is emptied first, so the answer depends on this one time alone; an unreadable time
    // left from an earlier round would make every later list fail.
    exec(pool(), "DELETE FROM meetings; INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('a', 'A', " + time +
                     ", 'x')");
    const std::string stored = value("SELECT CAST(created_at AS TEXT) AS value FROM meetings");
    // The expected answer comes from DateTimeUtc::parse and not from a fixed text. The test thus
    // holds the list to the same reading of times as the rest of the program, whichever entries
    // that accepts.
    const auto read = database::DateTimeUtc::parse(stored);  // the column keeps a number as text
    const std::string listed = answer("api_get_meetings");
    if (read)
      EXPECT_NE(listed.find(R"("created_at":")" + read->to_rfc3339() + "\""), std::string::npos) << time << " " << listed;
    else
      EXPECT_EQ(listed.rfind("error: ", 0), 0u) << time << " " << listed;
  }
}

TEST_F(ListSearchNotes, list_fails_whole_on_an_unreadable_time) {
  exec(pool(), "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('a', 'A', 'yesterday', 'x')");
  auto listed = answer("api_get_meetings");
  // One unreadable time makes the whole answer an error, not a list without that meeting, and the
  // message quotes the stored value so that the row can be found.
  EXPECT_EQ(listed.rfind("error: ", 0), 0u) << listed;
  EXPECT_NE(listed.find("yesterday"), std::string::npos) << listed;
}

TEST_F(ListSearchNotes, search_uses_word_prefixes_then_falls_back_to_literal_text) {
  const std::string id = save("Plans", R"([
      {"id":"1","text":"Our portfolio review with M\u00fcller","timestamp":"00:01"},
      {"id":"2","text":"The quarterly report is late","timestamp":"00:02"},
      {"id":"3","text":"Discount of 100% for interns","timestamp":"00:03"},
      {"id":"4","text":"Margin of 1000 for x","timestamp":"00:04"},
      {"id":"5","text":"Room 101 was booked","timestamp":"00:05"},
      {"id":"6","text":"Sarah wrote it","timestamp":"00:06"}])");
  // Gives the timestamps of the hits in the order they came, each followed by a blank, so ""
  // stands for no hit. Id and title are checked on the way, as all segments belong to one meeting.
  auto search = [&](const std::string& query) {
    auto hits = call("api_search_transcripts", nlohmann::json({{"query", query}}).dump());
    EXPECT_TRUE(hits.ok()) << hits.error_text();
    std::string stamps;
    for (const auto& hit : hits.value_or(nlohmann::ordered_json::array())) {
      EXPECT_EQ(hit["id"], id);
      EXPECT_EQ(hit["title"], "Plans");
      stamps += hit["timestamp"].get<std::string>() + " ";
    }
    return stamps;
  };
  // On the fallback the query is put between percent signs and used as a LIKE pattern. "1_0" asks
  // for a 1, any one character and a 0, which 100 and 1000 have but 101 does not. "0%_d" asks for
  // a 0, at least one more character and then a d, which only "Room 101 was booked" offers.
  const std::pair<const char*, const char*> cases[] = {
      {"port", "00:01 "},            // prefix of portfolio on the index; report only on the fallback
      {"muller review", "00:01 "},   // diacritics folded, words in any order
      {"eport", "00:02 "},           // the index finds nothing: the literal fallback does
      {"0%", "00:03 00:04 00:05 "},  // a percent sign stays a wildcard of the pattern
      {"1_0", "00:03 00:04 "},       // and so does an underscore
      {"0%_d", "00:05 "},
      {"a%w", "00:06 "},
      {"--", ""},                    // no word to index: fallback only
      {" \t\n", ""},
      {"\"late\"", "00:02 "},        // quotes inside a word keep the match expression valid
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(search(query), expected) << query;

  // A hit the query does not hold literally is excerpted from the segment's start.
  auto wild = call("api_search_transcripts", R"({"query":"0%_d"})");
  ASSERT_TRUE(wild.ok()) << wild.error_text();
  EXPECT_EQ(json::dump_compact(*wild),
            R"([{"id":")" + id + R"(","title":"Plans","matchContext":"Room 101 was booked","timestamp":"00:05"}])");

  auto snippet = call("api_search_transcripts", R"({"query":"quarterly"})");
  ASSERT_TRUE(snippet.ok());
  EXPECT_EQ(json::dump_compact(*snippet),
            R"([{"id":")" + id + R"(","title":"Plans","matchContext":"The quarterly report is late","timestamp":"00:02"}])");
}

TEST_F(ListSearchNotes, full_text_hits_come_best_ranked_with_a_cut_snippet_and_at_most_a_hundred) {
  std::string segments = "[";
  // All 120 segments contain "budget", which is more than the hundred hits allowed. Number 7 has
  // the word three more times and so has to rank first, though it was neither stored first nor
  // last.
  for (int i = 0; i < 120; ++i) {
    if (i) segments += ",";
    segments += R"({"id":"s","text":"alpha )" + std::string(i == 7 ? "budget budget budget" : "filler words here and") +
                " then many more words follow so that the snippet has to be cut somewhere before the end of this "
                "rather long segment text budget\",\"timestamp\":\"" + std::to_string(i) + "\"}";
  }
  save("Long", segments + "]");
  auto hits = call("api_search_transcripts", R"({"query":"budget"})");
  ASSERT_TRUE(hits.ok()) << hits.error_text();
  ASSERT_EQ(hits->size(), 100u);
  EXPECT_EQ((*hits)[0]["timestamp"], "7") << "the best match comes first";
  // The second hit is one of the ordinary segments. They are 29 words long with the match at the
  // very end, so a snippet of 24 words, the length reference_search asks for, has to leave some
  // out and mark the gap.
  const std::string context = (*hits)[1]["matchContext"];
  EXPECT_NE(context.find("\u2026"), std::string::npos) << context;
}

TEST_F(ListSearchNotes, fallback_excerpt_is_cut_around_the_match) {
  const std::string text = std::string(150, 'a') + " needle-x " + std::string(150, 'b');
  save("Cut", R"([{"id":"1","text":")" + text + R"(","timestamp":"t"}])");
  // "edle-x" begins in the middle of a word, so the word index finds nothing and the literal
  // fallback answers, here also across a difference in case.
  auto hits = call("api_search_transcripts", R"({"query":"EDLE-X"})");
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  // The match starts at 153: 150 letters, a blank, and the "ne" of "needle". A hundred characters
  // before it put the start of the excerpt at 53, and the length is those hundred, the 6 of the
  // match and a hundred after it. Text is left out on both sides, so both get dots.
  EXPECT_EQ((*hits)[0]["matchContext"], "..." + text.substr(53, 100 + 6 + 100) + "...");
}

// The answers of the two plain statements the search is defined by: the full-text query with
// its snippets when it finds anything, else the literal comparison of every segment.
std::string reference_search(const database::Pool& pool, const std::string& query) {
  auto connection = pool.acquire();
  EXPECT_TRUE(connection.ok());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Runs one statement with one bound value and adds its rows to out. With excerpt set, the row
  // carries the whole segment and match_context cuts it; otherwise SQLite's snippet() has already
  // done so.
  auto collect = [&](const char* sql, const std::string& value, bool excerpt) {
    auto statement = (*connection)->prepare(sql);
    EXPECT_TRUE(statement.ok()) << statement.error_text();
    statement->bind(1, value);
    while (statement->step().value_or(false)) {
      const auto row = statement->row();
      const std::string text = *row.get<std::string>(excerpt ? "transcript" : "context");
      out.push_back({{"id", *row.get<std::string>("id")},
                     {"title", *row.get<std::string>("title")},
                     {"matchContext", excerpt ? database::match_context(text, query) : text},
                     {"timestamp", *row.get<std::string>("timestamp")}});
    }
  };
  // A query without any word to index gives no match expression, so this statement is skipped and
  // the literal one below decides.
  if (auto match = api::build_fts_match_query(query))
    collect("SELECT m.id, m.title, snippet(transcripts_fts, 0, '', '', '\u2026', 24) AS context, t.timestamp "
            "FROM transcripts_fts JOIN transcripts t ON t.rowid = transcripts_fts.rowid "
            "JOIN meetings m ON m.id = t.meeting_id WHERE transcripts_fts MATCH ? "
            "ORDER BY bm25(transcripts_fts) LIMIT 100",
            *match, false);
  // out is empty both when there was no match expression and when it found nothing, and either
  // case leads to the fallback. One full-text hit is enough to keep the literal hits out.
  if (out.empty()) {
    collect("SELECT m.id, m.title, t.transcript, t.timestamp FROM meetings m "
            "JOIN transcripts t ON m.id = t.meeting_id WHERE LOWER(t.transcript) LIKE ? LIMIT 100",
            "%" + text::to_lower(query) + "%", true);
  }
  return json::dump_compact(out);
}

TEST_F(ListSearchNotes, indexed_search_answers_what_the_plain_statements_answer) {
  std::string segments = "[";
  int stamp = 0;
  // Each text gets the next number as its timestamp, so the answers show which of several equal
  // texts was hit and in what order. Dumping through json escapes the quotes and backslashes some
  // texts contain.
  auto add = [&](const std::string& text) {
    if (stamp) segments += ",";
    segments += nlohmann::json({{"id", "s"}, {"text", text}, {"timestamp", std::to_string(stamp++)}}).dump();
  };
  // Equal ranks beyond the limit of 100, so that the order of ties counts.
  for (int i = 0; i < 130; ++i) add(i % 3 ? "the budget line stays" : "the budget row stays");
  // These texts aim at the edges of a substring index: texts shorter than the three characters of
  // a trigram, punctuation alone, the wildcards of LIKE, letters with accents or without a simple
  // lower case, and characters of several bytes.
  for (const char* text :
       {"a", "ab", "--", "x--", "--y", "Well -- then", "100% sure", "1_0 and 100", "back\\slash", "Report of Q3",
        "\u00c4RGER im B\u00fcro", "\u00e4rger im b\u00fcro", "M\u00fcller sagt", "Stra\u00dfe", "\u65e5\u672c\u8a9e\u306e\u6587",
        "party \U0001F389 time", "it's \"quoted\"", "MiXeD CaSe TeXt", "Kelvin \u212a", "trailing  "})
    add(text);
  save("Corpus", segments + "]");
  save("Other", R"([{"id":"1","text":"Another budget -- report","timestamp":"o1"},
      {"id":"2","text":"gone soon","timestamp":"o2"}])");
  // Edits and deletions reach the indexes through the triggers.
  exec(pool(), "UPDATE transcripts SET transcript = 'Rewritten -- budget' WHERE transcript = 'Another budget -- report'");
  // This update leaves the text as it is; the segment must still be found by "--" and "x-"
  // afterwards.
  exec(pool(), "UPDATE transcripts SET speaker = 'Ann' WHERE transcript = 'x--'");
  exec(pool(), "DELETE FROM transcripts WHERE transcript = 'gone soon'");
  // A best-ranked segment whose meeting is missing (a copied legacy file) is no hit.
  exec(pool(), "PRAGMA foreign_keys = OFF; INSERT INTO transcripts (id, meeting_id, transcript, timestamp) "
               "VALUES ('orphan', 'gone', 'budget budget', 'x'); PRAGMA foreign_keys = ON;");

  const char* queries[] = {
      "budget", "dget", "udget line", "port", "eport", "--", "-", "x-", "- ", " -- ", "0%", "%", "1_0", "_",
      "\\", "\\s", "\u00e4rger", "\u00c4RGER", "RGER", "rger im", "\u00fc", "M\u00dcLLER", "ller", "\u00df", "sse",
      "\u65e5\u672c", "\u672c", "\u8a9e\u306e\u6587", "\U0001F389", "\U0001F389 t", "a", "ab", "b", "A", "'s \"",
      "\"", "mixed case", "xed ca", "\u212a", "k", "kelvin \u212a", "g  ", "gone", "zzz", "q3", "RITTEN --"};
  for (const std::string query : queries) {
    auto hits = call("api_search_transcripts", nlohmann::json({{"query", query}}).dump());
    ASSERT_TRUE(hits.ok()) << query << ": " << hits.error_text();
    // The whole JSON is compared, so the order of the hits, their excerpts and the cut at a
    // hundred have to agree as well as the set of segments.
    EXPECT_EQ(json::dump_compact(*hits), reference_search(pool(), query)) << query;
  }
  // The index is asked directly, because a search through the command joins the segments and would
  // not show an entry left behind. "gon" has three letters, the least a trigram index can look up.
  EXPECT_EQ(value("SELECT CAST(count(*) AS TEXT) AS value FROM transcripts_trigram WHERE transcripts_trigram MATCH 'gon'"),
            "0") << "a deleted segment leaves the substring index";
}

TEST_F(ListSearchNotes, literal_search_compares_every_segment_in_a_database_without_the_trigram_index) {
  save("Plans", R"([{"id":"1","text":"The quarterly report -- late","timestamp":"00:02"}])");
  exec(pool(), "DROP TRIGGER transcripts_trigram_ai; DROP TRIGGER transcripts_trigram_ad; "
               "DROP TRIGGER transcripts_trigram_au; DROP TABLE transcripts_trigram_terms; DROP TABLE transcripts_trigram;");
  // Neither query can be answered by the word index: "eport" begins no word and "--" contains
  // none. Both therefore need the literal search, which has to manage without the dropped tables.
  for (const char* query : {"eport", "--"}) {
    auto hits = call("api_search_transcripts", nlohmann::json({{"query", query}}).dump());
    ASSERT_TRUE(hits.ok()) << query << ": " << hits.error_text();
    EXPECT_EQ(hits->size(), 1u) << query;
  }
}

TEST_F(ListSearchNotes, notes_are_created_once_and_replaced_keeping_their_first_time) {
  const std::string id = save("n", "[]");
  EXPECT_EQ(answer("api_get_meeting_notes", R"({"meetingId":")" + id + R"("})"), "null");
  EXPECT_EQ(answer("api_save_meeting_notes", R"({"meetingId":")" + id + R"(","notesMarkdown":"# one"})"), "null");
  // The command is given markdown only, so the JSON column is filled by hand to show that the next
  // save leaves it alone.
  exec(pool(), "UPDATE meeting_notes SET notes_json = '{\"doc\":1}'");
  const std::string created = value("SELECT created_at AS value FROM meeting_notes");
  // Without a pause both saves could fall on the same stored time, and the check that updated_at
  // has moved on would fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An empty text is a valid note: it replaces the old one and does not remove the row.
  EXPECT_EQ(answer("api_save_meeting_notes", R"({"meetingId":")" + id + R"(","notesMarkdown":""})"), "null");

  auto notes = call("api_get_meeting_notes", R"({"meetingId":")" + id + R"("})");
  ASSERT_TRUE(notes.ok()) << notes.error_text();
  EXPECT_EQ((*notes)["notes_markdown"], "");
  EXPECT_EQ((*notes)["notes_json"], "{\"doc\":1}");
  EXPECT_EQ((*notes)["created_at"], created);
  EXPECT_NE((*notes)["updated_at"], created);
  EXPECT_EQ(value("SELECT CAST(COUNT(*) AS TEXT) AS value FROM meeting_notes"), "1");

  // Notes need an existing meeting, and the refusal comes from the save itself. The null text
  // further down is turned away earlier, while the arguments are read, hence the different
  // message.
  auto refused = answer("api_save_meeting_notes", R"({"meetingId":"no-such-meeting","notesMarkdown":"x"})");
  EXPECT_EQ(refused.rfind("error: Failed to save meeting notes: ", 0), 0u) << refused;
  EXPECT_EQ(answer("api_save_meeting_notes", R"({"meetingId":"m","notesMarkdown":null})")
                .rfind("error: invalid args `notesMarkdown`", 0),
            0u);
}

}  // namespace
}  // namespace vl::test
