#pragma once
// One SQL statement run on a running (or stopped) program's library file, as the browser tests'
// harness does: how a test sets up rows the program would have written itself.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vl::test {

inline std::filesystem::path library_file(const std::filesystem::path& app_dir) {
  return app_dir / "appdata" / "meeting_minutes.sqlite";
}

inline void library_sql(const std::filesystem::path& app_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(library_file(app_dir).c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
  sqlite3_close(db);
}

// The first column of the first row of `sql` as text ("" for none or NULL).
inline std::string library_text(const std::filesystem::path& app_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(library_file(app_dir).c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
      if (const unsigned char* text = sqlite3_column_text(statement, 0)) out = reinterpret_cast<const char*>(text);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

inline std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The library's record of a folder the program made, as the recorder or an import writes it.
inline void record_made_folder(const std::filesystem::path& app_dir, const std::filesystem::path& folder,
                               const char* made_by = "recorder", bool finished = true) {
  library_sql(app_dir, "INSERT OR REPLACE INTO made_meeting_folders (folder_path, made_by, finished, created_at) VALUES (" +
                           sql_text(folder.string()) + ", '" + made_by + "', " + (finished ? "1" : "0") +
                           ", '2026-01-05T09:00:00+00:00')");
}

}  // namespace vl::test
