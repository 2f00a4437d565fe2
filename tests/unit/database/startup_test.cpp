/*
 * Checks what a program start does with the library it finds on disk: none yet, a sound one, one
 * with a damaged log, or one that cannot be used. The fixture points VANTIRO_DATA_DIR at a
 * temporary folder, so a test first puts files there and then calls
 * initialize_database_on_startup. That call is expected to return ok even for a bad library. The
 * outcome is read from the app instead: an AppState after a successful open, a LibraryProblem
 * after a failed one, and on a first launch no AppState but a delayed event. Captured log lines
 * show which path was taken.
 */
#include "app/database_startup.hpp"
#include "database/startup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>

#include "database/state.hpp"
#include "runtime/clock.hpp"
#include "db_test_support.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"

namespace vl::database {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

// Runs SQL on a closed database file with a connection of its own.
void exec_file(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error here, so a wrong path cannot quietly
  // produce a new, empty database.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Counts the events of one name that reach the back-end listeners.
class EventProbe {
 public:
  EventProbe(shell::App& app, std::string name) {
    app.listen(std::move(name), [this](const nlohmann::json& payload) {
      // The event may arrive on a thread other than the test's, so the list is changed and read
      // under the mutex.
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
      arrived_.notify_all();
    });
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the stored payloads, so an event that came before the wait began
    // still counts and the call returns at once.
    return arrived_.wait_for(lock, timeout, [&] { return payloads_.size() >= count; });
  }
  std::vector<nlohmann::json> payloads() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, which the caller can read while further events arrive.
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> payloads_;
};

// Members are built from top to bottom: the folder path is known before the environment variable
// is set, and the variable is set before the app exists. Destruction runs in reverse, so the app
// is gone before the variable and the folder are.
class Startup : public ::testing::Test {
 protected:
  TempDir root;
  fs::path data = root / "data";
  test::ScopedEnv data_env{"VANTIRO_DATA_DIR", data.string()};
  shell::App app;
  EventProbe first_launch{app, "first-launch-detected"};
  test::LogCapture logs;

  fs::path db() const { return data / "meeting_minutes.sqlite"; }
  fs::path wal() const { return data / "meeting_minutes.sqlite-wal"; }

  // Leaves a library with one meeting, 'Kept', and no open connection. Tests look for that title
  // later to prove that the original content survived. The cleanup matters because they go on to
  // edit or replace the file.
  void make_closed_database() {
    fs::create_directories(data);
    auto manager = DatabaseManager::create(db(), data / "meeting_minutes.db");
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    test::exec(manager->pool(), "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Kept', 'c', 'u')");
    manager->cleanup();
  }

  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data)) {
      // Matches only the names given to logs set aside during recovery; a library moved away as
      // damaged carries ".damaged-" and is not found here.
      if (entry.path().filename().string().find(".orphaned-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(Startup, FirstLaunchOpensNothingAndNotifiesAfterDelay) {
  fs::create_directories(data);
  // Only the older file name exists, so the start still counts as a first launch. Its content is
  // not a database, which would show if the start tried to open it.
  ASSERT_TRUE(vl::fs::write_file_atomic(data / "meeting_minutes.db", "legacy bytes").ok());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(initialize_database_on_startup(app).ok());
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_TRUE(logs.contains("INFO app_lib::database::setup: First launch detected - will notify window when ready"));

  ASSERT_TRUE(first_launch.wait_for(1, 5s));
  // The clock was read before the call, so the bound covers the call and the delay together. The 5
  // s above is just an upper limit for slow machines.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  EXPECT_TRUE(first_launch.payloads().front().is_null());
  EXPECT_TRUE(logs.wait_for("Emitted first-launch-detected after delay", 5s));
  EXPECT_FALSE(fs::exists(db()));
  // The older file must be left byte for byte as it was, since nothing is imported at this point.
  EXPECT_EQ(*vl::fs::read_file(data / "meeting_minutes.db"), "legacy bytes");
}

TEST_F(Startup, MissingDataFolderIsFirstLaunchAndStaysMissing) {
  ASSERT_TRUE(initialize_database_on_startup(app).ok());
  ASSERT_TRUE(first_launch.wait_for(1, 5s));
  // Waits until the notice has completely run, so the check below also covers anything it might
  // have created.
  EXPECT_TRUE(logs.wait_for("Emitted first-launch-detected after delay", 5s));
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Startup, ClosingTheAppBeforeTheFirstLaunchNoticeCancelsItAndJoinsItsThread) {
  // Declared before the app, so the clock outlives the notice that sleeps on it.
  rt::VirtualClock clock;
  auto closing = std::make_unique<shell::App>();
  bool heard = false;
  closing->listen("first-launch-detected", [&](const nlohmann::json&) { heard = true; });
  ASSERT_TRUE(initialize_database_on_startup(*closing, clock).ok());
  // Makes sure the notice is already asleep; otherwise the app could be destroyed before there was
  // anything to cancel.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  closing.reset();
  EXPECT_EQ(clock.sleepers(), 0u) << "the notice outlived the app";
  // Moves time on by a second, so a notice that was still pending would fire now and set the flag.
  clock.advance(1s);
  EXPECT_FALSE(heard);
}

TEST_F(Startup, ExistingDatabaseOpensAndRegistersState) {
  make_closed_database();
  ASSERT_TRUE(initialize_database_on_startup(app).ok());
  auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(test::scalar(state->db_manager.pool(), "SELECT title AS value FROM meetings"), "Kept");
  EXPECT_TRUE(logs.contains("Legacy backend DB path: " + (data / "meeting_minutes.db").string()));
  EXPECT_TRUE(logs.contains("INFO app_lib::database::manager: Database opened successfully"));
  EXPECT_TRUE(logs.contains("INFO app_lib::database::setup: Database initialized successfully"));
  // Waits 700 ms, longer than the 450 ms minimum of the first-launch test, before concluding that
  // no notice is sent for an existing library.
  EXPECT_FALSE(first_launch.wait_for(1, 700ms));
}

TEST_F(Startup, OrphanedLogIsSetAsideNotDeletedAndOpeningRetried) {
  make_closed_database();
  // The broken schema goes into the write-ahead log alone, so the main file is still good. Once
  // the log is out of the way, the retry can open it and find 'Kept'.
  test::write_unreadable_schema(db(), /*keep_in_log=*/true);
  const std::string damaged_log = *vl::fs::read_file(wal());
  // An empty log would make the byte comparison at the end meaningless.
  ASSERT_FALSE(damaged_log.empty());

  auto opened = initialize_database_on_startup(app);
  ASSERT_TRUE(opened.ok()) << opened.error_text() << "\n" << testing::PrintToString(logs.lines());
  auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(test::scalar(state->db_manager.pool(), "SELECT title AS value FROM meetings"), "Kept");
  EXPECT_TRUE(logs.contains("WARN app_lib::database::manager: Database appears corrupted, likely due to orphaned WAL "
                            "file. Attempting recovery..."));
  // Code 11 is SQLITE_CORRUPT, the error that leads to the recovery attempt.
  EXPECT_TRUE(logs.contains("Error details: error returned from database: (code: 11) malformed database schema (bogus)"));
  EXPECT_TRUE(logs.contains("Database opened successfully after WAL recovery"));

  // The log with its committed frames is kept beside the database for a manual rescue.
  bool kept = false;
  for (const auto& file : set_aside_files()) {
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test. It picks the log out of whatever else was set aside.
    if (file.filename().string().rfind("meeting_minutes.sqlite-wal.orphaned-", 0) == 0) {
      kept = *vl::fs::read_file(file) == damaged_log;
      EXPECT_TRUE(logs.contains("Moved orphaned WAL file " + wal().string() + " to: " + file.string()));
    }
  }
  EXPECT_TRUE(kept);
}

TEST_F(Startup, DamagedMainFileIsMovedAsideAfterExactlyOneRetryAndTheStartGoesOn) {
  make_closed_database();
  // This time the damage is in the main file itself, so opening fails again after the log has been
  // dealt with.
  test::write_unreadable_schema(db(), /*keep_in_log=*/false);
  const std::string damaged = *vl::fs::read_file(db());
  auto started = initialize_database_on_startup(app);
  ASSERT_TRUE(started.ok()) << started.error_text();
  std::size_t retries = 0;
  // Each comparison adds 0 or 1, so the sum is the number of log lines that mention a retry.
  for (const auto& line : logs.lines()) retries += line.find("Retrying database connection") != std::string::npos;
  EXPECT_EQ(retries, 1u);
  EXPECT_TRUE(logs.contains("ERROR app_lib::database::manager: Database connection failed even after WAL cleanup: "));
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  auto problem = app.try_state<LibraryProblem>();
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->kind, LibraryProblem::Kind::damaged);
  EXPECT_EQ(problem->reason, "malformed database schema (bogus)");
  ASSERT_TRUE(problem->kept_as);
  EXPECT_EQ(problem->kept_as->parent_path(), data);
  EXPECT_EQ(problem->kept_as->filename().string().rfind("meeting_minutes.sqlite.damaged-", 0), 0u);
  EXPECT_EQ(*vl::fs::read_file(*problem->kept_as), damaged) << "kept, never deleted";
  EXPECT_FALSE(fs::exists(db()));
  // Moving the damaged file away leaves its path free, and the first-launch test looks at that
  // path.
  EXPECT_TRUE(is_first_launch().value()) << "a new library can be started";
}

// A file as the last clean exit left it is not read through at the next start; the stamp is used
// up, so the start after that (as after a run that did not end cleanly) checks it again.
TEST_F(Startup, OnlyAFileChangedSinceTheLastCleanExitIsCheckedThrough) {
  make_closed_database();
  {
    auto manager = DatabaseManager::create(db(), data / "meeting_minutes.db");
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    // The recursion yields 0 to 400, that is 401 rows, each with a title of 600 characters (300
    // zero bytes in hex). These roughly 240 KB spread over many pages, so the last page can be
    // ruined without stopping the file from opening.
    test::exec(manager->pool(),
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
               "INSERT INTO meetings (id, title, created_at, updated_at) "
               "SELECT 'x' || i, hex(zeroblob(300)), 'c', 'u' FROM n");
    manager->cleanup();
  }
  ASSERT_TRUE(initialize_database_on_startup(app).ok());
  ASSERT_NE(app.try_state<AppState>(), nullptr);
  // The library is closed before the stamp is made, so the stamp describes the file in its final
  // state.
  app.try_state<AppState>()->db_manager.cleanup();
  remember_checked_library();
  ASSERT_TRUE(fs::exists(data / "meeting_minutes.sqlite.checked"));

  // The last page zeroed, the size and change time kept.
  const auto changed = fs::last_write_time(db());
  std::string bytes = *vl::fs::read_file(db());
  std::fill(bytes.end() - 4096, bytes.end(), '\0');
  ASSERT_TRUE(vl::fs::write_file_atomic(db(), bytes).ok());
  // Writing the file changed its time, so the old one is put back afterwards. With the same size
  // and time the file looks untouched, and only a full check can notice the zeroed page.
  fs::last_write_time(db(), changed);

  shell::App second;
  ASSERT_TRUE(initialize_database_on_startup(second).ok());
  EXPECT_TRUE(logs.contains("its full check is skipped"));
  ASSERT_NE(second.try_state<AppState>(), nullptr) << "taken as the clean exit left it";
  EXPECT_FALSE(fs::exists(data / "meeting_minutes.sqlite.checked")) << "used up";
  // Closed without calling remember_checked_library, as after a run that did not end cleanly. No
  // stamp exists for the third start, which must therefore read the file through.
  second.try_state<AppState>()->db_manager.cleanup();

  shell::App third;
  ASSERT_TRUE(initialize_database_on_startup(third).ok());
  EXPECT_EQ(third.try_state<AppState>(), nullptr);
  auto problem = third.try_state<LibraryProblem>();
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->kind, LibraryProblem::Kind::damaged);
  // Only the beginning is compared; the rest is SQLite's own description of what it found.
  EXPECT_EQ(problem->reason.rfind("SQLite's check found: ", 0), 0u) << problem->reason;
}

TEST_F(Startup, FileThatIsNoDatabaseIsMovedAsideWithItsLogWithoutRetry) {
  fs::create_directories(data);
  // A page of 'z' lacks the SQLite header, so the file is refused as no database at all. The log
  // cannot be the cause then, and no retry is made.
  ASSERT_TRUE(vl::fs::write_file_atomic(db(), std::string(4096, 'z')).ok());
  ASSERT_TRUE(vl::fs::write_file_atomic(wal(), "log").ok());
  ASSERT_TRUE(initialize_database_on_startup(app).ok());
  EXPECT_TRUE(logs.contains("ERROR app_lib::database::manager: Database connection failed: "));
  EXPECT_FALSE(logs.contains("Retrying"));
  // Nothing has the ".orphaned-" name: the log was not treated as the culprit but moved together
  // with its file.
  EXPECT_TRUE(set_aside_files().empty());
  auto problem = app.try_state<LibraryProblem>();
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->reason, "file is not a database");
  ASSERT_TRUE(problem->kept_as);
  fs::path kept_log = *problem->kept_as;
  // SQLite finds a log by adding "-wal" to the database's name, so the moved pair must keep that
  // relation. The += operator appends to the file name, where / would add a folder level.
  kept_log += "-wal";
  EXPECT_EQ(*vl::fs::read_file(*problem->kept_as), std::string(4096, 'z'));
  EXPECT_EQ(*vl::fs::read_file(kept_log), "log") << "the log goes with its file";
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(wal()));
}

// Each kind of problem starts, registers what happened and moves only what cannot be a library.
TEST_F(Startup, ProblemsOfAnExistingFileAreRegisteredAndOnlyDamageIsMoved) {
  // One way to spoil a sound library and the result expected from it. The reason is compared as a
  // prefix, which is why some of the texts stop in the middle of a sentence.
  struct Case {
    const char* name;
    std::function<void()> damage;
    LibraryProblem::Kind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", [&] { ASSERT_TRUE(vl::fs::write_file_atomic(db(), "").ok()); }, LibraryProblem::Kind::empty,
       "the file is empty (0 bytes)"},
      {"another shape",
       [&] { exec_file(db(), "DROP TABLE IF EXISTS meetings; CREATE TABLE meetings (id INTEGER, notes BLOB)"); },
       LibraryProblem::Kind::damaged, "the file is not shaped as a meeting library (it lacks meetings.created_at"},
      {"a newer program",
       [&] {
         // Records a migration numbered far above the present ones. The file itself is sound, so
         // it must stay where it is: another program version can still use it.
         exec_file(db(), "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                               "VALUES (99990101000000, 'later', 1, x'00', 0)");
       },
       LibraryProblem::Kind::unopened, "it was last opened by a newer version of vantiro log (migration 99990101000000"},
  };
  for (const Case& c : cases) {
    // Starts from an empty folder each time, so files moved aside by the previous case cannot
    // affect this one.
    fs::remove_all(data);
    make_closed_database();
    c.damage();
    // Read after the damage was done, because that is the state that must be preserved.
    const std::string before = *vl::fs::read_file(db());
    shell::App fresh;
    ASSERT_TRUE(initialize_database_on_startup(fresh).ok()) << c.name;
    EXPECT_EQ(fresh.try_state<AppState>(), nullptr) << c.name;
    auto problem = fresh.try_state<LibraryProblem>();
    ASSERT_NE(problem, nullptr) << c.name;
    EXPECT_EQ(problem->kind, c.kind) << c.name;
    EXPECT_EQ(problem->reason.rfind(c.reason, 0), 0u) << c.name << ": " << problem->reason;
    // An unopened library is compared at its usual path, a moved one at the path the problem
    // reports.
    const fs::path where = c.kind == LibraryProblem::Kind::unopened ? db() : problem->kept_as.value_or(fs::path());
    EXPECT_EQ(problem->kept_as.has_value(), c.kind != LibraryProblem::Kind::unopened) << c.name;
    EXPECT_EQ(*vl::fs::read_file(where), before) << c.name << ": byte for byte";
  }
}

TEST(StartupPaths, FirstLaunchTestCountsAnythingAtThePathAsPresent) {
  TempDir root;
  test::ScopedEnv data_env{"VANTIRO_DATA_DIR", (root / "d").string()};
  EXPECT_TRUE(*is_first_launch());
  // Creates a folder with the database's name. It cannot be opened as a library, yet it occupies
  // the path, so the start must not be taken for a first launch.
  fs::create_directories(root / "d" / "meeting_minutes.sqlite");
  EXPECT_FALSE(*is_first_launch());
}

}  // namespace
}  // namespace vl::database
