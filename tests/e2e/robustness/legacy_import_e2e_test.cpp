// The running program importing files an earlier version may have left: a file the library could
// not read, or that its migrations cannot bring up to date, is refused and leaves nothing, so a
// new library works and the next start opens it; a library already there is kept and the refusal
// says so; a file larger than its pages say is refused before it is read, while other commands
// answer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"

namespace vl::test {
namespace {

namespace fsys = std::filesystem;

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
// Binary mode keeps the bytes as they are on disk.
std::string bytes_of(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Starts from an empty file each time, so a case never inherits tables from the one before. The
// folder must already exist.
void write_database(const fsys::path& file, const std::string& sql) {
  fsys::remove(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The earlier version's tables, with `meetings_id` as the type of the meetings' id and `extra`
// columns after theirs.
std::string legacy_tables(const std::string& meetings_id = "TEXT", const std::string& extra = "") {
  // Both arguments go into the SQL as they are. An empty meetings_id leaves the column without a
  // type, and extra has to begin with its own comma, as in ", folder_path TEXT".
  return "CREATE TABLE meetings (id " + meetings_id +
         " PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL" + extra +
         ");"
         "CREATE TABLE transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, transcript TEXT NOT NULL, timestamp "
         "TEXT NOT NULL, summary TEXT, action_items TEXT, key_points TEXT);";
}

// Looks at one level of the folder. A set makes the comparison independent of the order in which
// the directory is listed.
std::set<std::string> names_in_folder(const fsys::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fsys::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

std::string import_file(const RunningApp& app, const fsys::path& file) {
  return answer(app.call("import_and_initialize_database", nlohmann::json{{"legacyDbPath", file.string()}}.dump()));
}

// The text passes through JSON just as the answer's body does, so quotes and escapes match.
// Callers give the part after the common opening and compare the result with import_file.
std::string refused(const std::string& text) { return "422 " + nlohmann::json("Failed to import database: " + text).dump(); }

std::string save_meeting(const RunningApp& app, const std::string& title) {
  nlohmann::json rows = nlohmann::json::array({{{"id", "seg_1"},
                                                {"text", "we plan the quarter"},
                                                {"timestamp", "2026-01-05T10:00:00Z"},
                                                {"audio_start_time", 0.0},
                                                {"audio_end_time", 4.0},
                                                {"speaker", nullptr},
                                                {"confidence", 0.9},
                                                {"is_partial", false}}});
  auto saved = body(app.call(
      "api_save_transcript", nlohmann::json{{"meetingTitle", title}, {"transcripts", rows}, {"folderPath", nullptr}}.dump()));
  return saved.value("status", "");
}

// Sorted by title, so callers can compare whole lists, or take the last one, whatever order the
// program lists meetings in.
std::vector<std::string> meeting_titles(const RunningApp& app) {
  std::vector<std::string> titles;
  for (const auto& m : body(app.call("api_get_meetings"))) titles.push_back(m.value("title", ""));
  std::sort(titles.begin(), titles.end());
  return titles;
}

TEST(LegacyImport, a_file_the_library_cannot_read_or_migrate_is_refused_and_a_new_library_works_after_restarts) {
  RunningApp first;
  ASSERT_TRUE(first.ready()) << first.log();
  const fsys::path data = first.dir() / "appdata";
  const fsys::path legacy = data / "meeting_minutes.db";
  const std::string file = legacy.string();
  struct Case {
    const char* name;
    std::string sql;
    std::string answer;
  };
  // The first four are refused for what the file declares or holds; the fifth passes those checks
  // and fails when a migration adds a column it already has. The fourth declares TEXT correctly,
  // but SQLite stores a blob in a TEXT column unchanged, so the values have to be looked at as
  // well as the types.
  const Case cases[] = {
      {"BLOB ids", legacy_tables("BLOB") + "INSERT INTO meetings VALUES (x'0102', 'Old', 'c', 'u');",
       file + " is not a meeting library (its column meetings.id is BLOB, where a library's is TEXT)"},
      {"INTEGER ids", legacy_tables("INTEGER") + "INSERT INTO meetings VALUES (7, 'Old', 'c', 'u');",
       file + " is not a meeting library (its column meetings.id is INTEGER, where a library's is TEXT)"},
      {"untyped ids", legacy_tables("") + "INSERT INTO meetings VALUES (7, 'Old', 'c', 'u');",
       file + " is not a meeting library (its column meetings.id is untyped, where a library's is TEXT)"},
      {"BLOB values under TEXT", legacy_tables() + "INSERT INTO meetings VALUES (x'0102', 'Old', 'c', 'u');",
       file + " is not a meeting library (its column meetings.id holds a blob value, where a library holds text)"},
      {"a column a migration adds", legacy_tables("TEXT", ", folder_path TEXT") + "INSERT INTO meetings VALUES ('m', 'Old', 'c', 'u', NULL);",
       file + " could not be brought up to date, so nothing was imported: while executing migration 20251006000000: "
              "duplicate column name: folder_path"},
  };
  // A copy an import left when the program was ended during it.
  const std::string left = "meeting_minutes.sqlite.import-0badc0de";
  std::ofstream(data / left) << "half a copy";
  for (const auto& c : cases) {
    write_database(legacy, c.sql);
    const std::string before = bytes_of(legacy);
    // The names are taken after the legacy file is written and before the import. The half copy is
    // taken out of the expected set, so the first import must remove it although it is itself
    // refused.
    auto was = names_in_folder(data);
    was.erase(left);
    EXPECT_EQ(import_file(first, legacy), refused(c.answer)) << c.name;
    EXPECT_EQ(bytes_of(legacy), before) << c.name;
    EXPECT_EQ(names_in_folder(data), was) << c.name << ": the refused import leaves nothing";
    EXPECT_EQ(answer(first.call("check_first_launch")), "200 true") << c.name;
  }

  // The last file is still where the earlier version left it: a new library is made beside it.
  ASSERT_EQ(answer(first.call("initialize_fresh_database")), "200 null") << first.log();
  EXPECT_EQ(save_meeting(first, "Kept through restarts"), "success");
  EXPECT_EQ(meeting_titles(first), std::vector<std::string>{"Kept through restarts"});
  // The program is stopped before another starts on the same folder. The object stays in scope,
  // because the restarts below still take their folder from it.
  first.stop();

  for (int start = 0; start < 2; ++start) {
    RunningApp::Options options;
    options.reuse_dir = first.dir();
    RunningApp again(options);
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_EQ(answer(again.call("check_first_launch")), "200 false");
    // The first restart finds one meeting and adds "After restart 0", the second finds two. In
    // sorted order "After" comes before "Kept", so the first meeting is the last entry each time.
    EXPECT_EQ(meeting_titles(again).back(), "Kept through restarts") << again.log();
    EXPECT_EQ(meeting_titles(again).size(), static_cast<std::size_t>(start + 1));
    EXPECT_EQ(save_meeting(again, "After restart " + std::to_string(start)), "success");
    for (const auto& name : names_in_folder(data)) EXPECT_EQ(name.find("damaged"), std::string::npos) << name;
  }
}

// What the earlier version wrote and never folded into the file: a writer that ended without a
// checkpoint, taken while it is open so that its close folds nothing into what is imported.
void write_with_log(const fsys::path& file, const std::string& folded, const std::string& logged) {
  // The writer works in a folder of its own, so its files do not mix with those the import will
  // see. That folder is removed at the end.
  const fsys::path writing = file.parent_path() / "writer" / file.filename();
  fsys::create_directories(writing.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(writing.c_str(), &db), SQLITE_OK);
  // With automatic checkpoints off, commits stay in the -wal file. The TRUNCATE checkpoint moves
  // the folded part into the main file and empties the log, so what is run after it exists in the
  // log alone.
  const std::string sql = "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" + folded +
                          "PRAGMA wal_checkpoint(TRUNCATE);" + logged;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (const char* suffix : {"", "-wal"})
    fsys::copy_file(writing.string() + suffix, file.string() + suffix, fsys::copy_options::overwrite_existing);
  // Closing the last connection makes SQLite fold the log into the main file and delete it, so the
  // close must come after the copies. The -shm file is not copied, which lets the test check that
  // none appears.
  sqlite3_close(db);
  fsys::remove_all(writing.parent_path());
}

TEST(LegacyImport, meetings_committed_only_in_the_files_log_come_along_and_the_file_is_never_written) {
  const std::string kAt = "2026-01-05T10:00:00+00:00";
  std::string meetings;
  for (int i = 1; i <= 3; ++i)
    meetings += "INSERT INTO meetings VALUES ('m" + std::to_string(i) + "', 'Meeting " + std::to_string(i) + "', '" + kAt + "', '" + kAt + "');";
  const std::string fourth = "INSERT INTO meetings VALUES ('m4', 'Meeting 4', '" + kAt + "', '" + kAt + "');"
                             "INSERT INTO transcripts VALUES ('t4', 'm4', 'only in the log', 't', NULL, NULL, NULL);";
  struct Case {
    const char* name;
    std::string folded;
    std::string logged;
  };
  // The first case would lose one meeting if the log were ignored; the second would lose the
  // tables too. Both must end with the same four meetings.
  const Case cases[] = {
      {"a fourth meeting in the log", legacy_tables() + meetings, fourth},
      {"every table in the log", "", legacy_tables() + meetings + fourth},
  };
  for (const auto& c : cases) {
    RunningApp app;
    ASSERT_TRUE(app.ready()) << app.log();
    const fsys::path data = app.dir() / "appdata";
    const fsys::path legacy = data / "meeting_minutes.db";
    fsys::create_directories(data);
    write_with_log(legacy, c.folded, c.logged);
    // Guards the set-up: with an empty log the rest would pass without testing it.
    ASSERT_GT(fsys::file_size(legacy.string() + "-wal"), 0u) << c.name;
    const std::string file = bytes_of(legacy), log = bytes_of(legacy.string() + "-wal");
    const auto was = names_in_folder(data);

    EXPECT_EQ(import_file(app, legacy), "200 null") << c.name << "\n" << app.log();
    EXPECT_EQ(meeting_titles(app), (std::vector<std::string>{"Meeting 1", "Meeting 2", "Meeting 3", "Meeting 4"})) << c.name;
    const auto found = body(app.call("api_get_meeting", nlohmann::json{{"meetingId", "m4"}}.dump()));
    ASSERT_EQ(found["transcripts"].size(), 1u) << c.name;
    EXPECT_EQ(found["transcripts"][0]["text"], "only in the log") << c.name;
    EXPECT_EQ(bytes_of(legacy), file) << c.name;
    EXPECT_EQ(bytes_of(legacy.string() + "-wal"), log) << c.name;
    auto now = names_in_folder(data);
    // Names are looked up one by one because a successful import adds the library's own files to
    // this folder. What was there before must remain.
    for (const auto& name : was) EXPECT_EQ(now.count(name), 1u) << c.name << ": " << name;
    EXPECT_EQ(now.count("meeting_minutes.db-shm"), 0u) << c.name << ": the file's own index is never made";
  }
}

TEST(LegacyImport, a_valid_file_with_a_library_present_is_refused_in_plain_words_and_the_library_kept) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null");
  ASSERT_EQ(save_meeting(app, "Current meeting"), "success");
  const fsys::path legacy = app.dir() / "appdata" / "meeting_minutes.db";
  // The file has the same tables as one that imports, so the refusal can be put down to the
  // library that is already present.
  write_database(legacy, legacy_tables() + "INSERT INTO meetings VALUES ('old', 'Earlier meeting', 'c', 'u');");
  EXPECT_EQ(import_file(app, legacy), refused("a meeting library already exists, and its meetings are kept as they are: nothing of " +
                                         legacy.string() + " was imported"));
  EXPECT_EQ(meeting_titles(app), std::vector<std::string>{"Current meeting"});
}

TEST(LegacyImport, a_sparse_file_larger_than_its_pages_is_refused_unread_while_other_commands_answer) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  const fsys::path data = app.dir() / "appdata";
  const fsys::path legacy = data / "meeting_minutes.db";
  write_database(legacy, legacy_tables() + "INSERT INTO meetings VALUES ('old', 'Earlier meeting', 'c', 'u');");
  // Taken before the file grows, because the header keeps the old page count: a file of 20480
  // bytes would give 5 pages.
  const auto pages = fsys::file_size(legacy) / 4096;
  // Eight times 2^30 is the 8589934592 in the expected text. The wide type is needed because the
  // shift would overflow a 32-bit int. The added length reads as zeros and need not take up disk
  // space.
  fsys::resize_file(legacy, std::uintmax_t{8} << 30);
  const auto was = names_in_folder(data);
  const std::string expected =
      refused(legacy.string() + " is not a meeting library (it is larger than its pages say: 8589934592 bytes, where its header names " +
              std::to_string(pages) + " pages of 4096 bytes)");

  // More imports at once than the pool that answers commands has threads.
  std::vector<std::future<std::string>> imports;
  // hardware_concurrency() may return 0, so at least four imports run; with 8 threads there are
  // 16. std::launch::async starts each one now, where a deferred one would wait for get() and
  // overlap nothing.
  for (unsigned i = 0; i < 2 * std::max(2u, std::thread::hardware_concurrency()); ++i)
    imports.push_back(std::async(std::launch::async, [&] { return import_file(app, legacy); }));
  // These are sent before any import's result is collected. Imports that held all the threads of
  // the pool would keep these short commands waiting.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answer(app.call("check_first_launch")), "200 true");
  for (auto& done : imports) EXPECT_EQ(done.get(), expected);
  EXPECT_EQ(names_in_folder(data), was) << "nothing was copied";
  // After all the refusals the same process must still be able to make a new library, and it must
  // be empty: the one meeting in the refused file has not come in.
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
  EXPECT_EQ(meeting_titles(app), std::vector<std::string>{});
}

}  // namespace
}  // namespace vl::test
