// Build-time writer of the library's expected shape: applies the migration files, in the order
// given, to an empty database in memory and writes a C++ source holding every table's columns
// after the first migration and after the last.
//   library_shape OUTPUT.cpp MIGRATION.sql...
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "common/cpp_literal.hpp"
#include "database/migrations_table.hpp"

namespace {

using vl::tools::cpp_literal;

using Columns = std::set<std::pair<std::string, std::string>>;

bool run(sqlite3* db, const std::string& sql, const std::string& what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "library_shape: %s: %s\n", what.c_str(), message ? message : "failed");
  sqlite3_free(message);
  return false;
}

bool read_columns(sqlite3* db, Columns& columns) {
  sqlite3_stmt* query = nullptr;
  const char* sql =
      "SELECT m.name, p.name FROM sqlite_schema AS m, pragma_table_info(m.name) AS p WHERE m.type = 'table'";
  if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(query)) == SQLITE_ROW)
    columns.emplace(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(query, 1)));
  sqlite3_finalize(query);
  return rc == SQLITE_DONE;
}

void write_array(std::ostringstream& out, const char* name, const Columns& columns) {
  out << "constexpr TableColumn " << name << "[] = {\n";
  for (const auto& [table, column] : columns) out << "    {" << cpp_literal(table) << ", " << cpp_literal(column) << "},\n";
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: library_shape OUTPUT.cpp MIGRATION.sql...\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  Columns first;
  Columns all;
  bool done = run(db, std::string(vl::database::kCreateMigrationsTable), "the migrations table");
  for (int i = 2; done && i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "library_shape: cannot read %s\n", argv[i]);
      done = false;
      break;
    }
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    done = run(db, sql, argv[i]);
    if (done && i == 2) done = read_columns(db, first);
  }
  if (done) done = read_columns(db, all);
  sqlite3_close(db);
  if (!done) return 1;

  std::ostringstream out;
  out << "// Generated from migrations/*.sql at build time; do not edit.\n"
         "#include \"database/library_shape.hpp\"\n\n"
         "namespace vl::database {\nnamespace {\n\n";
  write_array(out, "kFirstSchemaColumns", first);
  write_array(out, "kNewLibraryColumns", all);
  out << "\n}  // namespace\n\n"
         "std::span<const TableColumn> first_schema_columns() { return kFirstSchemaColumns; }\n"
         "std::span<const TableColumn> new_library_columns() { return kNewLibraryColumns; }\n\n"
         "}  // namespace vl::database\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file.good() ? 0 : 1;
}
