// The library's expected shape, worked out at build time, against what the migration runner
// makes, and what the start's shape checks find in libraries of every age and in other files.
#include "database/library_check.hpp"
#include "database/library_shape.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "database/connection.hpp"
#include "database/migration.hpp"
#include "database/pool.hpp"
#include "database/statement.hpp"
#include "support/test_env.hpp"

namespace vl::database {
namespace {

namespace fs = std::filesystem;
using ShapeColumns = std::set<std::pair<std::string, std::string>>;

ShapeColumns shape_columns_of(Connection& connection) {
  auto query = connection.prepare(
      "SELECT m.name AS t, p.name AS c FROM sqlite_schema AS m, pragma_table_info(m.name) AS p WHERE m.type = 'table'");
  ShapeColumns columns;
  if (!query.ok()) {
    ADD_FAILURE() << query.error_text();
    return columns;
  }
  for (;;) {
    auto row = query->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) return columns;
    columns.emplace(*query->row().get<std::string>("t"), *query->row().get<std::string>("c"));
  }
}

// A missing file is created. The path ":memory:" gives a private database that lives only as long
// as the returned connection.
std::unique_ptr<Connection> open_shape_file(const fs::path& file) {
  ConnectionOptions options;
  options.create = true;
  options.foreign_keys = false;
  auto connection = Connection::open(file, options);
  EXPECT_TRUE(connection.ok()) << connection.error_text();
  return std::move(connection).value();
}

// The shape has to be read over the connection that ran the migrations, since another one to
// ":memory:" would see an empty database.
ShapeColumns shape_made_in_memory(std::span<const SchemaMigration> migrations) {
  auto connection = open_shape_file(":memory:");
  EXPECT_TRUE(run_migrations(*connection, migrations).ok());
  return shape_columns_of(*connection);
}

// Building a set hides duplicates, which is why the size of the span itself is compared as well.
ShapeColumns shape_set(std::span<const TableColumn> columns) {
  ShapeColumns out;
  for (const auto& [table, column] : columns) out.emplace(table, column);
  return out;
}

TEST(LibraryShape, BuildTimeShapeIsWhatTheMigrationRunnerMakesOfAnEmptyDatabase) {
  const auto all = shape_made_in_memory(embedded_migrations());
  EXPECT_EQ(shape_set(new_library_columns()), all);
  EXPECT_EQ(shape_set(first_schema_columns()), shape_made_in_memory(embedded_migrations().first(1)));
  EXPECT_EQ(new_library_columns().size(), all.size()) << "no column twice";
  EXPECT_TRUE(all.contains({"meetings", "created_at"}));
  EXPECT_TRUE(all.contains({std::string(kMigrationsTable), "checksum"}));
}

// Each file is read before the migrations and, when it passed, after them.
TEST(LibraryShape, LibrariesOfEveryAgePassAndChangedOrForeignSchemasAreFound) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> make;
    // An empty optional means that the check must find nothing.
    std::optional<std::string> before, after;  // the start of each finding, before and after the migrations
  };
  auto run = [](std::span<const SchemaMigration> migrations) {
    // The span is captured by value because the returned function runs after this call has ended,
    // when a reference to the parameter would dangle. An ASSERT in here leaves only the inner
    // function, not the test.
    return [migrations](Connection& c) { ASSERT_TRUE(run_migrations(c, migrations).ok()); };
  };
  auto sql = [](const char* text) {
    return [text](Connection& c) { ASSERT_TRUE(c.execute_script(text).ok()) << text; };
  };
  const auto every = embedded_migrations();
  // The dropped meeting_link passes the first check because an old library may lack it too. The
  // runner does not put it back, as its migrations are already recorded, so the second check finds
  // it. The expected text for the reshaped meetings table stops after created_at because more
  // missing columns may follow. The other program's tables are listed by name, albums before
  // photos, though photos was created first.
  const Case cases[] = {
      {"a new library", run(every), {}, {}},
      {"a library of the first version", run(every.first(1)), {}, {}},
      {"a library half way", run(every.first(every.size() / 2)), {}, {}},
      {"a new file without tables", [](Connection&) {}, {}, {}},
      {"a column dropped from a current library",
       [&](Connection& c) {
         run(every)(c);
         sql("ALTER TABLE meetings DROP COLUMN meeting_link")(c);
       },
       {}, "the file is not shaped as a meeting library (it lacks meetings.meeting_link)"},
      {"meetings of another shape", sql("CREATE TABLE meetings (id INTEGER, notes BLOB)"),
       "the file is not shaped as a meeting library (it lacks meetings.created_at", {}},
      {"another program's tables", sql("CREATE TABLE photos (id INTEGER); CREATE TABLE albums (name TEXT)"),
       "the file is another program's database, not a meeting library (its tables: albums, photos)", {}},
  };
  // Without an expected text a finding fails the case; with one, the finding must exist and begin
  // with that text.
  auto starts_as = [](const std::optional<std::string>& found, const std::optional<std::string>& expected) {
    if (!expected) return !found.has_value();
    return found && found->rfind(*expected, 0) == 0;
  };
  const LibraryShape shape;
  for (const Case& c : cases) {
    test::TempDir root;
    const fs::path file = root / "meeting_minutes.sqlite";
    {
      // The block closes this connection before the check reads the file, so the check sees a
      // finished database.
      auto connection = open_shape_file(file);
      c.make(*connection);
    }
    const auto before = not_shaped_as_library(file, shape);
    EXPECT_TRUE(starts_as(before, c.before)) << c.name << ": " << before.value_or("nothing");
    // The file is not migrated after a finding, so the expected second finding of such a case is
    // not used.
    if (before) continue;  // the start stops there
    auto pool = Pool::open(file, {});
    ASSERT_TRUE(pool.ok()) << c.name << ": " << pool.error_text();
    {
      // The block gives the connection back before the pool is checked and closed.
      auto connection = pool->acquire();
      ASSERT_TRUE(connection.ok());
      // For a library that is already current this is a second run, which must succeed too.
      ASSERT_TRUE(run_migrations(**connection, every).ok()) << c.name;
    }
    const auto after = missing_columns(*pool, shape);
    EXPECT_TRUE(starts_as(after, c.after)) << c.name << ": " << after.value_or("nothing");
    pool->close();
  }
}

}  // namespace
}  // namespace vl::database
