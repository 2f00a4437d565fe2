#include "database/legacy_library.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "database/error.hpp"

namespace vl::database {
namespace {

namespace fs = std::filesystem;

constexpr char kSqliteMagic[] = "SQLite format 3";  // and its NUL: the file's first 16 bytes

// "file:" URI of `path` that opens it read-only and immutable: no lock, no log, no journal.
std::string immutable_uri(const fs::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", c);
    else uri += static_cast<char>(c);
  }
  return uri + "?immutable=1";
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

std::set<std::string> columns_of(sqlite3* db, const char* table) {
  std::set<std::string> out;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &statement, nullptr) != SQLITE_OK) return out;
  sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
  while (sqlite3_step(statement) == SQLITE_ROW)
    if (auto name = sqlite3_column_text(statement, 0)) out.insert(reinterpret_cast<const char*>(name));
  sqlite3_finalize(statement);
  return out;
}

}  // namespace

Status check_legacy_library(const fs::path& file) {
  const auto refused = [&](std::string_view why) { return fail(fmt::format("{} is not a meeting library ({})", file.string(), why)); };
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (!fs::exists(status)) return io_error(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (ec) return io_error(ec.message());
  if (!fs::is_regular_file(status)) return refused("it is not a file");
  char head[16] = {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return io_error(std::make_error_code(std::errc::permission_denied).message());
  if (!in.read(head, sizeof head) || std::memcmp(head, kSqliteMagic, sizeof head) != 0)
    return refused("it is not a SQLite database");

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(immutable_uri(file).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (opened != SQLITE_OK) return refused(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  struct Table {
    const char* name;
    std::array<const char*, 4> columns;
  };
  static constexpr Table kTables[] = {{"meetings", {"id", "title", "created_at", "updated_at"}},
                                      {"transcripts", {"id", "meeting_id", "transcript", "timestamp"}}};
  for (const auto& table : kTables) {
    const auto present = columns_of(db.get(), table.name);
    if (present.empty()) return refused(fmt::format("it has no {} table", table.name));
    for (const char* column : table.columns)
      if (!present.contains(column)) return refused(fmt::format("its {} table lacks {}", table.name, column));
  }
  return ok();
}

}  // namespace vl::database
