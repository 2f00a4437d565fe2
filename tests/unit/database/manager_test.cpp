/*
 * Checks how DatabaseManager::create prepares the database file and how cleanup shuts it down.
 * create takes the database path and the path of an earlier back end's file: an existing database
 * is opened as it is, otherwise the earlier file is copied and migrated, and with neither a new
 * database is made. Failures come back as results with a code and a text. cleanup first tries a
 * checkpoint of the write-ahead log and then closes the pool, even when the checkpoint fails. The
 * tests judge this by the files on disk, by queries and by captured log lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "database/connection.hpp"
#include "database/error.hpp"
#include "database/migration.hpp"
#include "db_test_support.hpp"
#include "support/fs_util.hpp"

namespace vl::database {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

// A database of the earlier back end: the first migration's tables, no bookkeeping.
void write_legacy(const fs::path& path, std::string_view title) {
  ConnectionOptions options;
  options.create = true;
  auto db = Connection::open(path, options);
  ASSERT_TRUE(db.ok());
  // The script runs directly instead of through run_migrations, which would also record it in
  // _schema_migrations.
  ASSERT_TRUE((*db)->execute_script(embedded_migrations()[0].sql).ok());
  // Without column names the four values must match the first migration's meetings table exactly.
  auto insert = (*db)->prepare("INSERT INTO meetings VALUES ('m1', ?, '2024-01-01 10:00:00', '2024-01-01 10:00:00')");
  insert->bind(1, title);
  ASSERT_TRUE(insert->execute().ok());
}

TEST(DatabaseManager, CreatesFolderAndEmptyWalDatabase) {
  TempDir dir;
  // The capture has to exist before create, which writes the expected line while it runs.
  test::LogCapture logs;
  const fs::path db_path = dir / "a" / "b" / "meeting_minutes.sqlite";
  // Neither a nor b exists yet, so create has to make both levels.
  auto manager = DatabaseManager::create(db_path, dir / "a" / "b" / "meeting_minutes.db");
  ASSERT_TRUE(manager.ok()) << manager.error_text();
  EXPECT_TRUE(logs.contains("INFO app_lib::database::manager: Creating database at " + db_path.string()));
  EXPECT_EQ(test::scalar(manager->pool(), "SELECT journal_mode AS value FROM pragma_journal_mode"), "wal");
  // The runner keeps one row per applied migration, so equal counts mean that all of them ran.
  EXPECT_EQ(test::scalar(manager->pool(), "SELECT CAST(count(*) AS TEXT) AS value FROM _schema_migrations"),
            std::to_string(embedded_migrations().size()));
}

TEST(DatabaseManager, CopiesLegacyFileOnceAndLeavesItUnchanged) {
  TempDir dir;
  test::LogCapture logs;
  write_legacy(dir / "meeting_minutes.db", "From legacy");
  // Taken before create so that the bytes can be compared afterwards: the migrations must change
  // the copy and not this file.
  const auto before = *vl::fs::read_file(dir / "meeting_minutes.db");

  auto manager = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  ASSERT_TRUE(manager.ok()) << manager.error_text();
  EXPECT_TRUE(logs.contains("Copying database from " + (dir / "meeting_minutes.db").string() + " to " +
                            (dir / "meeting_minutes.sqlite").string()));
  EXPECT_EQ(test::scalar(manager->pool(), "SELECT title AS value FROM meetings"), "From legacy");
  EXPECT_EQ(test::scalar(manager->pool(), "SELECT CAST(count(*) AS TEXT) AS value FROM _schema_migrations"),
            std::to_string(embedded_migrations().size()));
  EXPECT_EQ(*vl::fs::read_file(dir / "meeting_minutes.db"), before);
  // No file with .import- in its name may be left in the folder once create has returned.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".import-"), std::string::npos) << entry.path();
  }
}

TEST(DatabaseManager, IgnoresLegacyFileWhenDatabaseExists) {
  TempDir dir;
  { auto first = test::open_fresh(dir); }
  // The earlier file appears only after the first manager has made the database, so the second
  // create finds both. Zero meetings then shows that nothing was taken from it.
  write_legacy(dir / "meeting_minutes.db", "From legacy");
  auto manager = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(test::scalar(manager->pool(), "SELECT CAST(count(*) AS TEXT) AS value FROM meetings"), "0");
}

TEST(DatabaseManager, FileThatIsNoDatabaseFailsWithSqliteMessage) {
  TempDir dir;
  // The file is not empty but lacks the SQLite header. An empty file would not do, since SQLite
  // accepts one as a new database.
  ASSERT_TRUE(vl::fs::write_file_atomic(dir / "meeting_minutes.sqlite", std::string(8192, 'x')).ok());
  auto manager = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().code, kDatabase);
  EXPECT_EQ(manager.error_text(), "error returned from database: (code: 26) file is not a database");
}

TEST(DatabaseManager, FolderInTheWayFailsWithIoError) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so sub cannot be created below it and
  // the failure comes from the file system, not from SQLite.
  ASSERT_TRUE(vl::fs::write_file_atomic(dir / "blocker", "file").ok());
  auto manager = DatabaseManager::create(dir / "blocker" / "sub" / "meeting_minutes.sqlite", dir / "x.db");
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().code, kIo);
  EXPECT_EQ(manager.error_text().rfind("error communicating with database: ", 0), 0u);
}

TEST(DatabaseManager, CleanupCheckpointsTruncatesLogAndClosesPool) {
  TempDir dir;
  auto manager = test::open_fresh(dir);
  test::exec(manager.pool(), "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'c', 'u')");
  const fs::path wal = dir / "meeting_minutes.sqlite-wal";
  // The insert must still be in the log here, or the check after cleanup would prove nothing.
  ASSERT_GT(fs::file_size(wal), 0u);

  test::LogCapture logs;
  manager.cleanup();
  // SQLite may remove the log when the last connection closes, or a truncating checkpoint may
  // leave it with no bytes. Both mean that nothing is left in it.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  auto refused = manager.pool().acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "attempted to acquire a connection on a closed pool");
  const std::vector<std::string> expected = {
      "INFO app_lib::database::manager: Starting database cleanup...",
      "INFO app_lib::database::manager: WAL checkpoint completed successfully",
      "INFO app_lib::database::manager: Database connection pool closed"};
  // Comparing the whole list also fixes the order, checkpoint before close, and rules out further
  // lines.
  EXPECT_EQ(logs.lines(), expected);

  // The committed row is in the main file now.
  auto reopened = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  EXPECT_EQ(test::scalar(reopened->pool(), "SELECT title AS value FROM meetings"), "t");
}

TEST(DatabaseManager, CleanupClosesPoolEvenWhenCheckpointCannotRun) {
  TempDir dir;
  PoolOptions options;
  // The test holds the only connection, so the checkpoint cannot get one and gives up after 100
  // ms.
  options.max_connections = 1;
  options.acquire_timeout = 100ms;
  auto manager = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db", options);
  ASSERT_TRUE(manager.ok());
  // The optional lets the other thread give the connection back early through reset.
  auto held = std::make_optional(std::move(manager->pool().acquire()).value());
  test::LogCapture logs;
  // 300 ms is well past the 100 ms limit, so the checkpoint fails before the connection is
  // returned.
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  manager->cleanup();
  // The thread uses held by reference, so it must end before held goes out of scope.
  releaser.join();
  EXPECT_TRUE(logs.contains("WARN app_lib::database::manager: WAL checkpoint failed (non-fatal): pool timed out"));
  EXPECT_TRUE(logs.contains("Database connection pool closed"));
  EXPECT_TRUE(manager->pool().is_closed());
}

TEST(DatabaseManager, CleanupOfDatabaseWithoutWriteAheadLog) {
  TempDir dir;
  write_legacy(dir / "meeting_minutes.db", "Rollback journal");
  auto manager = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db");
  ASSERT_TRUE(manager.ok());
  // The copy keeps the earlier file's rollback journal, as the journal mode is stored in the file
  // and create does not change it here.
  EXPECT_EQ(test::scalar(manager->pool(), "SELECT journal_mode AS value FROM pragma_journal_mode"), "delete");
  test::LogCapture logs;
  manager->cleanup();
  // SQLite treats a checkpoint of a database that is not in WAL mode as a success with nothing to
  // do, so no warning is expected.
  EXPECT_TRUE(logs.contains("WAL checkpoint completed successfully"));
}

}  // namespace
}  // namespace vl::database
