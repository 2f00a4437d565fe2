#include "app/database_startup.hpp"
#include "database/startup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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

// Counts the events of one name that reach the back-end listeners.
class EventProbe {
 public:
  EventProbe(shell::App& app, std::string name) {
    app.listen(std::move(name), [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
      arrived_.notify_all();
    });
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return payloads_.size() >= count; });
  }
  std::vector<nlohmann::json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> payloads_;
};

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
      if (entry.path().filename().string().find(".orphaned-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(Startup, FirstLaunchOpensNothingAndNotifiesAfterDelay) {
  fs::create_directories(data);
  ASSERT_TRUE(vl::fs::write_file_atomic(data / "meeting_minutes.db", "legacy bytes").ok());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(initialize_database_on_startup(app).ok());
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_TRUE(logs.contains("INFO app_lib::database::setup: First launch detected - will notify window when ready"));

  ASSERT_TRUE(first_launch.wait_for(1, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  EXPECT_TRUE(first_launch.payloads().front().is_null());
  EXPECT_TRUE(logs.wait_for("Emitted first-launch-detected after delay", 5s));
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_EQ(*vl::fs::read_file(data / "meeting_minutes.db"), "legacy bytes");
}

TEST_F(Startup, MissingDataFolderIsFirstLaunchAndStaysMissing) {
  ASSERT_TRUE(initialize_database_on_startup(app).ok());
  ASSERT_TRUE(first_launch.wait_for(1, 5s));
  EXPECT_TRUE(logs.wait_for("Emitted first-launch-detected after delay", 5s));
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Startup, ClosingTheAppBeforeTheFirstLaunchNoticeCancelsItAndJoinsItsThread) {
  rt::VirtualClock clock;
  auto closing = std::make_unique<shell::App>();
  bool heard = false;
  closing->listen("first-launch-detected", [&](const nlohmann::json&) { heard = true; });
  ASSERT_TRUE(initialize_database_on_startup(*closing, clock).ok());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  closing.reset();
  EXPECT_EQ(clock.sleepers(), 0u) << "the notice outlived the app";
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
  EXPECT_FALSE(first_launch.wait_for(1, 700ms));
}

TEST_F(Startup, OrphanedLogIsSetAsideNotDeletedAndOpeningRetried) {
  make_closed_database();
  test::write_unreadable_schema(db(), /*keep_in_log=*/true);
  const std::string damaged_log = *vl::fs::read_file(wal());
  ASSERT_FALSE(damaged_log.empty());

  auto opened = initialize_database_on_startup(app);
  ASSERT_TRUE(opened.ok()) << opened.error_text() << "\n" << testing::PrintToString(logs.lines());
  auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(test::scalar(state->db_manager.pool(), "SELECT title AS value FROM meetings"), "Kept");
  EXPECT_TRUE(logs.contains("WARN app_lib::database::manager: Database appears corrupted, likely due to orphaned WAL "
                            "file. Attempting recovery..."));
  EXPECT_TRUE(logs.contains("Error details: error returned from database: (code: 11) malformed database schema (bogus)"));
  EXPECT_TRUE(logs.contains("Database opened successfully after WAL recovery"));

  // The log with its committed frames is kept beside the database for a manual rescue.
  bool kept = false;
  for (const auto& file : set_aside_files()) {
    if (file.filename().string().rfind("meeting_minutes.sqlite-wal.orphaned-", 0) == 0) {
      kept = *vl::fs::read_file(file) == damaged_log;
      EXPECT_TRUE(logs.contains("Moved orphaned WAL file " + wal().string() + " to: " + file.string()));
    }
  }
  EXPECT_TRUE(kept);
}

TEST_F(Startup, DamagedMainFileFailsAfterExactlyOneRetry) {
  make_closed_database();
  test::write_unreadable_schema(db(), /*keep_in_log=*/false);
  auto failed = initialize_database_on_startup(app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text().rfind("Failed to initialize database manager: ", 0), 0u);
  EXPECT_NE(failed.error_text().find("malformed database schema (bogus)"), std::string::npos);
  std::size_t retries = 0;
  for (const auto& line : logs.lines()) retries += line.find("Retrying database connection") != std::string::npos;
  EXPECT_EQ(retries, 1u);
  EXPECT_TRUE(logs.contains("ERROR app_lib::database::manager: Database connection failed even after WAL cleanup: "));
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_TRUE(fs::exists(db()));
}

TEST_F(Startup, FileThatIsNoDatabaseIsNotRecovered) {
  fs::create_directories(data);
  ASSERT_TRUE(vl::fs::write_file_atomic(db(), std::string(4096, 'z')).ok());
  ASSERT_TRUE(vl::fs::write_file_atomic(wal(), "log").ok());
  auto failed = initialize_database_on_startup(app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(),
            "Failed to initialize database manager: error returned from database: (code: 26) file is not a database");
  EXPECT_TRUE(logs.contains("ERROR app_lib::database::manager: Database connection failed: "));
  EXPECT_FALSE(logs.contains("Retrying"));
  EXPECT_TRUE(fs::exists(wal()));
  EXPECT_TRUE(set_aside_files().empty());
}

TEST(StartupPaths, FirstLaunchTestCountsAnythingAtThePathAsPresent) {
  TempDir root;
  test::ScopedEnv data_env{"VANTIRO_DATA_DIR", (root / "d").string()};
  EXPECT_TRUE(*is_first_launch());
  fs::create_directories(root / "d" / "meeting_minutes.sqlite");
  EXPECT_FALSE(*is_first_launch());
}

}  // namespace
}  // namespace vl::database
