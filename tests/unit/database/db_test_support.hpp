#pragma once
// Helpers for the database tests: a fresh database in a temporary folder, raw SQL, log capture.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/manager.hpp"
#include "support/log.hpp"
#include "support/secrets.hpp"
#include "support/test_env.hpp"

namespace vl::test {

// Records every log line as "<level> <target>: <message>" while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_filter("info");
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
    });
  }
  ~LogCapture() { log::set_sink({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view part) const {
    for (const auto& line : lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // For lines written by another thread.
  bool wait_for(std::string_view part, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!contains(part)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Keys protected with a key file in the temporary folder, never the desktop's secret store. Key
// stores over the same folder share the key.
inline std::shared_ptr<secrets::KeyStore> test_key_store(const TempDir& dir) {
  return std::make_shared<secrets::KeyStore>(secrets::KeyStoreOptions{.key_file = (dir.path() / "secret.key").string(), .use_secret_service = false});
}

// A fresh database whose pool reveals stored keys with test_key_store(dir).
inline database::DatabaseManager open_fresh(const TempDir& dir) {
  database::PoolOptions options;
  options.keys = test_key_store(dir);
  auto manager =
      database::DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "meeting_minutes.db", options);
  if (!manager) ADD_FAILURE() << manager.error_text();
  return std::move(manager).value();
}

inline void exec(const database::Pool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  ASSERT_TRUE(connection.ok()) << connection.error_text();
  auto done = (*connection)->execute_script(sql);
  ASSERT_TRUE(done.ok()) << done.error_text() << " in " << sql;
}

// The column `value` of the first row as text ("NULL" for a null, "no row"), or the error text.
// Cast numbers in the query: "SELECT CAST(count(*) AS TEXT) AS value ...".
inline std::string scalar(const database::Pool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  if (!connection) return connection.error_text();
  auto statement = (*connection)->prepare(sql);
  if (!statement) return statement.error_text();
  auto has_row = statement->step();
  if (!has_row) return has_row.error_text();
  if (!*has_row) return "no row";
  auto text = statement->row().get<std::optional<std::string>>("value");
  if (text) return text->value_or("NULL");
  return text.error_text();
}

}  // namespace vl::test

namespace vl::test {

// Commits a schema entry SQLite cannot parse. With `keep_in_log` the change stays in the
// write-ahead log (the main file is intact, as after a crash with an orphaned log); otherwise it
// is checkpointed into the main file itself. Either way the next opening reads "malformed".
inline void write_unreadable_schema(const std::filesystem::path& db_path, bool keep_in_log) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  if (keep_in_log) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const char* sql =
      "PRAGMA writable_schema = ON;"
      "INSERT INTO sqlite_master VALUES ('table', 'bogus', 'bogus', 0, 'this is not sql');";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace vl::test
