/*
 * Judges whether a database file is a meeting library by comparing the (table, column) pairs
 * SQLite reports with lists worked out at build time. The shape test before the migrations opens
 * its own connection by path, while the quick check and the test for missing columns borrow one
 * from the pool. Each check answers nullopt when it has nothing to report, otherwise a text to
 * show. The error helpers work on the access layer's message text, since the SQLite code is read
 * from there.
 */
#include "database/library_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/error.hpp"
#include "database/library_shape.hpp"
#include "database/statement.hpp"

namespace vl::database {
namespace {

namespace fs = std::filesystem;
using Columns = std::set<std::pair<std::string, std::string>>;

// Every table's columns, as (table, column).
Result<Columns> table_columns(Connection& connection) {
  auto query = connection.prepare(
      "SELECT m.name AS table_name, p.name AS column_name FROM sqlite_schema AS m, pragma_table_info(m.name) AS p "
      "WHERE m.type = 'table'");
  if (!query) return query.error();
  Columns columns;
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    // No further row means the list is complete; a database without tables gives an empty set, not
    // an error.
    if (!*row) return columns;
    auto table = query->row().get<std::string>("table_name");
    auto column = query->row().get<std::string>("column_name");
    if (!table) return table.error();
    if (!column) return column.error();
    columns.emplace(std::move(*table), std::move(*column));
  }
}

// What `present` lacks of `expected` (with `own_tables_only`, in the tables it has), as a reason.
std::optional<std::string> lacking(const Columns& expected, const Columns& present, bool own_tables_only) {
  std::set<std::string> tables;
  for (const auto& column : present) tables.insert(column.first);
  std::vector<std::string> missing;
  for (const auto& [table, column] : expected) {
    // A table that is wholly absent is passed over here, so only tables that are present but
    // incomplete count.
    if (own_tables_only && !tables.contains(table)) continue;
    if (!present.contains({table, column})) missing.push_back(table + "." + column);
  }
  if (missing.empty()) return std::nullopt;
  // The set is sorted, so the three names kept are the first by table, then column.
  if (missing.size() > 3) missing.resize(3);
  return "the file is not shaped as a meeting library (it lacks " + fmt::format("{}", fmt::join(missing, ", ")) + ")";
}

// SQLite's result code in the access layer's text "... (code: N) ...".
int sqlite_code(const Error& error) {
  const auto at = error.message.find("(code: ");
  // Seven is the length of "(code: ", and atoi stops at the closing bracket: "(code: 26) ..."
  // gives 26.
  return at == std::string::npos ? -1 : std::atoi(error.message.c_str() + at + 7);
}

}  // namespace

bool not_a_library(const Error& error) {
  if (error.code != kDatabase) return false;
  // The low byte of an extended code is its primary code: 779 (SQLITE_CORRUPT_INDEX) gives 11,
  // SQLITE_CORRUPT. A message without a code gives -1, masked to 255, which matches no case.
  switch (sqlite_code(error) & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
      return true;
    default:
      return false;
  }
}

std::string plain_reason(const Error& error) {
  const std::string& text = error.message;
  if (error.code == kMigrate && text.find("previously applied but is missing") != std::string::npos)
    return "it was last opened by a newer version of vantiro log (" + text + ")";
  if (error.code == kDatabase && sqlite_code(error) >= 0) {
    // Keeps what follows the first ") ": "... (code: 26) file is not a database" becomes "file is
    // not a database".
    if (auto end = text.find(") "); end != std::string::npos) return text.substr(end + 2);
  }
  return text;
}

std::optional<std::string> quick_check_finding(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error_text();
  auto found = [&]() -> Result<std::string> {
    // SQLite answers a single row "ok" or one row for each problem; only the first row is read.
    auto check = (*connection)->prepare("PRAGMA quick_check");
    if (!check) return check.error();
    auto row = check->step();
    if (!row) return row.error();
    if (!*row) return std::string("ok");
    return check->row().get<std::string>("quick_check");
  }();
  std::string finding = found ? *found : found.error_text();
  if (finding == "ok") return std::nullopt;
  // A damaged file keeps its log as it is.
  (*connection)->keep_log_on_close();
  return finding;
}

struct LibraryShape::Tables {
  Columns all;
  Columns first;  // of the first schema, those the last still has
};

LibraryShape::LibraryShape() {
  auto tables = std::make_shared<Tables>();
  for (const auto& [table, column] : new_library_columns()) tables->all.emplace(table, column);
  // A first-schema column that a later migration dropped must stay out, or an up-to-date library
  // would be refused for lacking it.
  for (const auto& [table, column] : first_schema_columns())
    if (tables->all.contains({std::string(table), std::string(column)})) tables->first.emplace(table, column);
  tables_ = std::move(tables);
}

namespace {

// The columns of every table of `file`, read before the migrations touch it; nothing when the
// file cannot be read here (the opening reports that).
std::optional<Columns> columns_in_file(const fs::path& file) {
  ConnectionOptions options;
  options.foreign_keys = false;
  auto connection = Connection::open(file, options);
  // Nullopt means unreadable, which differs from the empty set of a file without tables.
  if (!connection) return std::nullopt;
  (*connection)->keep_log_on_close();
  auto present = table_columns(**connection);
  if (!present) return std::nullopt;
  return std::move(*present);
}

// A table under a library's name that lacks columns every library of every version has.
std::optional<std::string> foreign_tables(const Columns& present, const Columns& first) {
  return lacking(first, present, /*own_tables_only=*/true);
}

// Tables, none of them a library's.
std::optional<std::string> tables_of_another_program(const Columns& present, const Columns& all) {
  std::set<std::string> ours;
  for (const auto& column : all) ours.insert(column.first);
  std::vector<std::string> theirs;
  for (const auto& column : present) {
    // One table name shared with a library is enough to end this test with no finding.
    if (ours.contains(column.first)) return std::nullopt;
    if (column.first.starts_with("sqlite_")) continue;  // SQLite's own
    // Columns of one table are neighbours in the sorted set, so comparing with the last name
    // removes repeats: (a,x), (a,y), (b,x) gives a, b.
    if (theirs.empty() || theirs.back() != column.first) theirs.push_back(column.first);
  }
  if (theirs.empty()) return std::nullopt;
  // Counted before the cut, so that five tables show as three names and an ellipsis.
  const std::size_t count = theirs.size();
  if (theirs.size() > 3) theirs.resize(3);
  return fmt::format("the file is another program's database, not a meeting library (its tables: {}{})",
                     fmt::join(theirs, ", "), count > 3 ? ", \u2026" : "");
}

}  // namespace

std::optional<std::string> not_shaped_as_library(const fs::path& file, const LibraryShape& shape) {
  auto present = columns_in_file(file);
  if (!present) return std::nullopt;
  // Incomplete library tables are looked for first; the second test stays silent once any table
  // name matches.
  if (auto foreign = foreign_tables(*present, shape.tables_->first)) return foreign;
  return tables_of_another_program(*present, shape.tables_->all);
}

std::optional<std::string> missing_columns(const Pool& pool, const LibraryShape& shape) {
  auto connection = pool.acquire();
  if (!connection) return connection.error_text();
  auto present = table_columns(**connection);
  if (!present) return present.error_text();
  // Unlike the test before the migrations, a table missing altogether is reported here too.
  auto missing = lacking(shape.tables_->all, *present, /*own_tables_only=*/false);
  if (missing) (*connection)->keep_log_on_close();
  return missing;
}

}  // namespace vl::database
