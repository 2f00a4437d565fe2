/*
 * Checks the migration runner, the embedded list of migrations and the schema they produce. Runner
 * tests start from an empty file and pass short hand-made lists, so each refusal or rollback can
 * be seen in the bookkeeping table and in which tables exist. Upgrade tests run the embedded list
 * up to just before one step, insert rows in the older shape, then run the full list over them.
 * The Schema fixture works on a finished database and checks triggers, defaults, cascades and
 * column order.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/error.hpp"
#include "database/migration.hpp"
#include "db_test_support.hpp"

namespace vl::database {
namespace {

using test::TempDir;

std::array<std::uint8_t, 48> sha384(std::string_view text) {
  std::array<std::uint8_t, 48> digest{};
  SHA384(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The checksum is taken from the same SQL, as the embedded list must have it, so changing the text
// of a step also changes its checksum.
SchemaMigration migration(std::int64_t version, std::string_view sql) {
  return SchemaMigration{version, "test step", sql, sha384(sql)};
}

// Opens a new file with no tables, not even the bookkeeping one, so the test decides which
// migrations run. It checks with EXPECT because gtest's ASSERT macros need a function that returns
// void.
std::unique_ptr<Connection> empty_database(const TempDir& dir) {
  ConnectionOptions options;
  options.create = true;
  auto connection = Connection::open(dir / "m.sqlite", options);
  EXPECT_TRUE(connection.ok());
  return std::move(connection).value();
}

// Lists the versions that have a bookkeeping row, whatever their success flag says.
std::vector<std::int64_t> recorded_versions(Connection& db) {
  std::vector<std::int64_t> versions;
  auto select = db.prepare("SELECT version FROM _schema_migrations ORDER BY version");
  while (*select->step()) versions.push_back(*select->row().get<std::int64_t>("version"));
  return versions;
}

// sqlite_master lists every kind of schema object, so an index or trigger of this name would count
// too. Bound parameters are numbered from 1.
bool has_table(Connection& db, std::string_view name) {
  auto select = db.prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
  select->bind(1, name);
  return *select->step();
}

TEST(Migrations, CarriesTwentyNineOrderedMigrationsWithTheirChecksums) {
  auto list = embedded_migrations();
  // The count and the last version and description are fixed here, so adding a migration means
  // updating them together.
  ASSERT_EQ(list.size(), 29u);
  EXPECT_EQ(list.front().version, 20250916100000);
  EXPECT_EQ(list.front().description, "initial schema");
  EXPECT_EQ(list.back().version, 20261228120000);
  EXPECT_EQ(list.back().description, "add meeting title by person");
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.version < b.version; }));
  // Recomputing each hash catches SQL that was edited without its checksum. Databases that
  // recorded the old checksum would refuse the step as modified.
  for (const auto& m : list) EXPECT_EQ(m.checksum, sha384(m.sql)) << m.version;
}

TEST(Migrations, FreshDatabaseRecordsEveryMigration) {
  TempDir dir;
  auto manager = test::open_fresh(dir);
  auto connection = manager.pool().acquire();
  auto select = (*connection)->prepare(
      "SELECT version, description, success, checksum, execution_time FROM _schema_migrations ORDER BY version");
  auto list = embedded_migrations();
  std::size_t i = 0;
  while (*select->step()) {
    // Rows and list are walked in step. This assertion stops before reading past the list if there
    // are extra rows, and the count after the loop catches missing ones.
    ASSERT_LT(i, list.size());
    const Row row = select->row();
    EXPECT_EQ(*row.get<std::int64_t>("version"), list[i].version);
    EXPECT_EQ(*row.get<std::string>("description"), list[i].description);
    EXPECT_TRUE(*row.get<bool>("success"));
    EXPECT_EQ(*row.get<Blob>("checksum"), Blob(list[i].checksum.begin(), list[i].checksum.end()));
    EXPECT_GE(*row.get<std::int64_t>("execution_time"), 0);
    ++i;
  }
  EXPECT_EQ(i, list.size());
}

TEST(Migrations, RefusesUnknownAppliedVersionBeforeApplyingAnything) {
  TempDir dir;
  auto db = empty_database(dir);
  const SchemaMigration known[] = {migration(1, "CREATE TABLE a(x);")};
  // A run with an empty list still creates the bookkeeping table, which the insert below needs.
  ASSERT_TRUE(run_migrations(*db, std::span(known, 0)).ok());
  ASSERT_TRUE(db->execute_script("INSERT INTO _schema_migrations (version, description, success, checksum, "
                                 "execution_time) VALUES (20991231000000, 'future', TRUE, x'00', 1)")
                  .ok());
  auto refused = run_migrations(*db, known);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(),
            "migration 20991231000000 was previously applied but is missing in the resolved migrations");
  // Migration 1 was pending and valid. That its table is absent shows the check for unknown
  // versions comes before any step is applied, so a database from a newer program is left as it
  // was.
  EXPECT_FALSE(has_table(*db, "a"));
}

TEST(Migrations, RefusesChangedChecksumAfterApplyingEarlierPendingOnes) {
  TempDir dir;
  auto db = empty_database(dir);
  const SchemaMigration first_run[] = {migration(1, "CREATE TABLE a(x);"), migration(3, "CREATE TABLE c(x);")};
  ASSERT_TRUE(run_migrations(*db, first_run).ok());

  SchemaMigration changed = migration(3, "CREATE TABLE c(x, y);");
  changed.checksum = sha384("CREATE TABLE c(x, y);");
  // Checksums are compared while walking the list, not all beforehand. Version 1 matches, 2 is
  // pending and gets applied, 3 differs and stops the run, and 4 is never reached.
  const SchemaMigration second_run[] = {first_run[0], migration(2, "CREATE TABLE b(x);"), changed,
                                        migration(4, "CREATE TABLE d(x);")};
  auto refused = run_migrations(*db, second_run);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "migration 3 was previously applied but has been modified");
  EXPECT_EQ(refused.error().code, kMigrate);
  // The 3 is the record from the first run, while 2 was added by the refused run and stays.
  EXPECT_EQ(recorded_versions(*db), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(has_table(*db, "b"));
  EXPECT_FALSE(has_table(*db, "d"));
}

TEST(Migrations, FailedMigrationIsRolledBackAndRetriedNextTime) {
  TempDir dir;
  auto db = empty_database(dir);
  const SchemaMigration broken[] = {migration(1, "CREATE TABLE a(x);"),
                                    migration(2, "CREATE TABLE b(x);\nINSERT INTO nope VALUES (1);")};
  auto failed = run_migrations(*db, broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(),
            "while executing migration 2: error returned from database: (code: 1) no such table: nope");
  EXPECT_FALSE(has_table(*db, "b"));
  EXPECT_EQ(recorded_versions(*db), (std::vector<std::int64_t>{1}));

  // Version 2 now has different SQL and thus another checksum. It is accepted because the failed
  // attempt left no record to compare with.
  const SchemaMigration fixed[] = {broken[0], migration(2, "CREATE TABLE b(x);")};
  ASSERT_TRUE(run_migrations(*db, fixed).ok());
  EXPECT_TRUE(has_table(*db, "b"));
}

TEST(Migrations, RefusesMigrationLeftUnfinished) {
  TempDir dir;
  auto db = empty_database(dir);
  const SchemaMigration list[] = {migration(1, "CREATE TABLE a(x);"), migration(2, "CREATE TABLE b(x);")};
  ASSERT_TRUE(run_migrations(*db, list).ok());
  // Simulates a step that was recorded but never marked as finished. The runner must stop instead
  // of repeating it or counting it as done.
  ASSERT_TRUE(db->execute_script("UPDATE _schema_migrations SET success = FALSE WHERE version = 2").ok());
  auto refused = run_migrations(*db, list);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("migration 2 is partially applied"), std::string::npos);
}

TEST(Migrations, SubstringIndexUpgradesInPlaceAndCoversEarlierSegments) {
  TempDir dir;
  auto all = embedded_migrations();
  auto trigram = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.version == 20261217000000; });
  ASSERT_NE(trigram, all.end());
  auto db = empty_database(dir);
  // Everything before the trigram step runs first, so the rows below are stored while the index
  // does not exist yet. The step itself has to index them, since no trigger could have seen them.
  ASSERT_TRUE(run_migrations(*db, all.first(static_cast<std::size_t>(trigram - all.begin()))).ok());
  ASSERT_TRUE(db->execute_script("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'A', 'c', 'u');"
                                 "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES "
                                 "('t1', 'm1', 'Grüne Wiese', '0'), ('t2', 'm1', 'x', '1');")
                  .ok());
  ASSERT_TRUE(run_migrations(*db, all).ok());
  auto count = [&](std::string_view match) {
    auto select = db->prepare("SELECT count(*) AS n FROM transcripts_trigram WHERE transcripts_trigram MATCH ?");
    select->bind(1, match);
    auto stepped = select->step();
    EXPECT_TRUE(stepped.ok()) << stepped.error_text();
    // A failed query gives -1, which cannot be mistaken for a search that found nothing.
    return stepped.ok() ? select->row().get<std::int64_t>("n").value_or(-1) : -1;
  };
  // Trigrams cover any three characters in a row, including spaces: "e w" spans the gap in "Grüne
  // Wiese", and case is ignored.
  EXPECT_EQ(count("\"e w\" AND \"grü\""), 1);
  // The text is the single letter x, too short for a trigram of its own. Two spaces of padding
  // make it one.
  EXPECT_EQ(count("\"x  \""), 1) << "a text is padded so that its last characters begin a trigram";
  auto rows = db->prepare("SELECT count(*) AS n FROM transcripts");
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(*rows->row().get<std::int64_t>("n"), 2);
}

TEST(Migrations, MeetingsStoredBeforeKeepTheirTitlesUnlessTheRecorderNamedThem) {
  TempDir dir;
  auto all = embedded_migrations();
  auto step = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.version == 20261228120000; });
  ASSERT_NE(step, all.end());
  auto db = empty_database(dir);
  ASSERT_TRUE(run_migrations(*db, all.first(static_cast<std::size_t>(step - all.begin()))).ok());
  // Only a title that fits the recorder's form from start to end counts as its own. The third
  // title begins the same way but goes on with "with Ann", so it is treated as typed by a person.
  ASSERT_TRUE(db->execute_script("INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
                                 "('made', 'Meeting, Dec 19 at 10:33', 'c', 'u'), ('typed', 'Weekly sync', 'c', 'u'), "
                                 "('near', 'Meeting, Dec 19 at 10:33 with Ann', 'c', 'u');")
                  .ok());
  ASSERT_TRUE(run_migrations(*db, all).ok());
  // The inner query fixes the row order by id, so the joined string can be compared exactly.
  auto select = db->prepare("SELECT group_concat(id || '=' || title_by_person, ',') AS v FROM (SELECT * FROM meetings ORDER BY id)");
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->row().get<std::string>("v"), "made=0,near=1,typed=1");
}

// Reads the start makes of every library are served by an index, not a walk through every row.
TEST(Migrations, SegmentsOfOneMeetingAndSummariesLeftRunningAreFoundThroughAnIndex) {
  TempDir dir;
  auto manager = test::open_fresh(dir);
  auto connection = manager.pool().acquire();
  const std::pair<const char*, const char*> cases[] = {
      // Either index that begins with the meeting id serves.
      {"SELECT MAX(audio_end_time) FROM transcripts WHERE meeting_id = 'm1'", "INDEX idx_transcripts_meeting_"},
      {"UPDATE summary_processes SET status = 'failed', error = 'e' WHERE status = 'PENDING'",
       "INDEX idx_summary_processes_pending"},
  };
  for (const auto& [query, index] : cases) {
    // EXPLAIN QUERY PLAN only describes the steps, so the UPDATE changes nothing. The detail text
    // names the index used, and a full scan would not contain the expected name.
    auto plan = (*connection)->prepare(std::string("EXPLAIN QUERY PLAN ") + query);
    ASSERT_TRUE(plan.ok()) << plan.error_text();
    std::string steps;
    while (*plan->step()) steps += *plan->row().get<std::string>("detail") + "\n";
    EXPECT_NE(steps.find(index), std::string::npos) << query << "\n" << steps;
  }
}

TEST(Migrations, LegacyTablesWithoutBookkeepingAreKeptAndCompleted) {
  TempDir dir;
  {
    auto db = empty_database(dir);
    // Runs the first step's SQL directly, bypassing the runner, to get a database that has the
    // tables but no bookkeeping. The block closes this connection before the manager opens the
    // file.
    ASSERT_TRUE(db->execute_script(embedded_migrations()[0].sql).ok());
    // The inserts without column names fit only the first schema, with four columns in meetings
    // and eight in settings.
    ASSERT_TRUE(db->execute_script(
                      "INSERT INTO meetings VALUES ('m1', 'Old', '2024-01-01 10:00:00', '2024-01-01 10:00:00');"
                      "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) "
                      "VALUES ('t1', 'm1', 'Grüne Wiese in Köln', '00:01');"
                      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
                      "VALUES ('m1', 'completed', 'x', 'x', '{\"markdown\":\"Kept\"}');"
                      "INSERT INTO settings VALUES ('1', 'ollama', 'llama', 'base', NULL, NULL, NULL, NULL);")
                    .ok());
  }
  auto manager = DatabaseManager::create(dir / "m.sqlite", dir / "none.db");
  ASSERT_TRUE(manager.ok()) << manager.error_text();
  const auto& pool = manager->pool();
  EXPECT_EQ(test::scalar(pool, "SELECT title AS value FROM meetings WHERE id = 'm1'"), "Old");
  EXPECT_EQ(test::scalar(pool, "SELECT provider AS value FROM settings"), "ollama");
  // This column came with a later step, so the old settings row shows its default.
  EXPECT_EQ(test::scalar(pool, "SELECT summaryLanguage AS value FROM settings"), "auto");
  // Rows stored before the index existed are found, accents folded.
  EXPECT_EQ(test::scalar(pool, "SELECT t.id AS value FROM transcripts_fts f JOIN transcripts t ON t.rowid = f.rowid "
                               "WHERE transcripts_fts MATCH 'grune koln'"),
            "t1");
  // The meeting list's figures of rows stored before they were kept.
  EXPECT_EQ(test::scalar(pool, "SELECT list_stale || '/' || list_has_transcript || '/' || list_has_summary || '/' || "
                               "list_first_line || '/' || list_first_line_from AS value FROM meetings"),
            "0/1/1/Kept/summary");
}

class Schema : public ::testing::Test {
 protected:
  TempDir dir;
  DatabaseManager manager = test::open_fresh(dir);
  const Pool& pool = manager.pool();

  // Puts one row in each table that hangs on a meeting, naming few columns so that the defaults
  // can be checked. The segment's accented words serve the search tests.
  void SetUp() override {
    test::exec(pool,
               "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'A', 'c', 'u');"
               "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) "
               "VALUES ('t1', 'm1', 'Das Café hat über Nacht geöffnet', '00:00');"
               "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'PENDING', 'c', 'u');"
               "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) "
               "VALUES ('m1', 'x', 'm', 'n', 'c');"
               "INSERT INTO meeting_notes (meeting_id, created_at, updated_at) VALUES ('m1', 'c', 'u');"
               "INSERT INTO action_items (id, meeting_id, text, created_at, updated_at) VALUES ('a1', 'm1', 'Do', 'c', 'u');");
  }

  // The count is cast to text because the callers compare strings. The query goes into a quoted
  // SQL literal, so it must not contain a single quote.
  std::string matches(std::string_view query) {
    return test::scalar(pool, "SELECT CAST(count(*) AS TEXT) AS value FROM transcripts_fts WHERE transcripts_fts MATCH '" +
                                  std::string(query) + "'");
  }
};

TEST_F(Schema, FileIsInWriteAheadLogMode) {
  EXPECT_EQ(test::scalar(pool, "SELECT journal_mode AS value FROM pragma_journal_mode"), "wal");
}

TEST_F(Schema, FullTextSearchFoldsAccentsAndFollowsUpdates) {
  EXPECT_EQ(matches("cafe"), "1");
  EXPECT_EQ(matches("uber"), "1");
  // An update that leaves the transcript alone must not drop the segment from the index. Changing
  // the text must remove the old words as well as add the new ones.
  test::exec(pool, "UPDATE transcripts SET speaker = 'Remote' WHERE id = 't1'");
  EXPECT_EQ(matches("geoffnet"), "1");
  test::exec(pool, "UPDATE transcripts SET transcript = 'Neuer Text' WHERE id = 't1'");
  EXPECT_EQ(matches("cafe"), "0");
  EXPECT_EQ(matches("neuer"), "1");
}

TEST_F(Schema, DeletingMeetingCascadesToEveryPerMeetingTable) {
  // Only the meeting is deleted here. SQLite leaves foreign key enforcement off by default, so
  // declared cascades work only on connections that turn it on.
  test::exec(pool, "DELETE FROM meetings WHERE id = 'm1'");
  for (const char* table : {"transcripts", "summary_processes", "transcript_chunks", "meeting_notes", "action_items"}) {
    EXPECT_EQ(test::scalar(pool, std::string("SELECT CAST(count(*) AS TEXT) AS value FROM ") + table), "0") << table;
  }
  // The search index has to follow too, or searches would match a segment that is gone.
  EXPECT_EQ(matches("cafe"), "0");
}

TEST_F(Schema, NewRowsGetColumnDefaults) {
  test::exec(pool, "INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'p', 'm', 'w')");
  EXPECT_EQ(test::scalar(pool, "SELECT lastTemplateId AS value FROM settings"), "standard_meeting");
  EXPECT_EQ(test::scalar(pool, "SELECT summaryLanguage AS value FROM settings"), "auto");
  // The action item comes from SetUp, which set neither column.
  EXPECT_EQ(test::scalar(pool, "SELECT status || '/' || source AS value FROM action_items"), "open/ai");
}

TEST_F(Schema, TablesHaveTheirFinalColumnsInOrder) {
  auto columns = [&](std::string_view table) {
    return test::scalar(pool, "SELECT group_concat(name, ',') AS value FROM pragma_table_info('" + std::string(table) + "')");
  };
  // SQLite's ADD COLUMN appends, so a column added by a later migration belongs at the end of its
  // list. The exact order matters to code that reads or inserts by position.
  EXPECT_EQ(columns("meetings"),
            "id,title,created_at,updated_at,folder_path,participants,calendar_event_key,confirmed_speakers,meeting_link,"
            "list_duration_seconds,list_speaker_count,list_has_summary,list_has_transcript,list_first_line,"
            "list_first_line_from,list_stale,recording_started_at,audio_seconds,title_by_person");
  EXPECT_EQ(columns("transcripts"),
            "id,meeting_id,transcript,timestamp,summary,action_items,key_points,audio_start_time,audio_end_time,"
            "duration,speaker,word_timings");
  EXPECT_EQ(columns("settings"),
            "id,provider,model,whisperModel,groqApiKey,openaiApiKey,anthropicApiKey,ollamaApiKey,openRouterApiKey,"
            "ollamaEndpoint,customOpenAIConfig,geminiApiKey,lastTemplateId,customTemplatesDir,summaryLanguage,"
            "customVocabulary");
  EXPECT_EQ(columns("transcript_settings"),
            "id,provider,model,whisperApiKey,deepgramApiKey,elevenLabsApiKey,groqApiKey,openaiApiKey,"
            "customTranscriptConfig");
  EXPECT_EQ(columns("summary_processes"),
            "meeting_id,status,created_at,updated_at,error,result,start_time,end_time,chunk_count,processing_time,"
            "metadata,result_backup,result_backup_timestamp");
}

}  // namespace
}  // namespace vl::database
