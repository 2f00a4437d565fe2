/*
 * Checks connections, prepared statements, row reading and transactions against real SQLite files.
 * The tests that need a database open one through open_created in their own temporary directory
 * and build the tables with execute_script. They then step a statement to a row before reading
 * columns from it. The directory is declared before the connection, so the connection is closed
 * before the directory object is destroyed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "database/connection.hpp"
#include "database/error.hpp"
#include "database/transaction.hpp"
#include "db_test_support.hpp"

namespace vl::database {
namespace {

using test::TempDir;

std::unique_ptr<Connection> open_created(const TempDir& dir, ConnectionOptions options = {}) {
  // The options are a copy, so setting this does not change the caller's; a cache size or busy
  // timeout given by a test is passed on.
  options.create = true;
  auto connection = Connection::open(dir / "t.sqlite", options);
  EXPECT_TRUE(connection.ok()) << connection.error_text();
  return std::move(connection).value();
}

TEST(SqliteLayer, RowReadingRulesPerStorageClass) {
  TempDir dir;
  auto db = open_created(dir);
  // Column n has no declared type, so SQLite keeps the 7 as an integer. The later read of n as a
  // double depends on that.
  ASSERT_TRUE(db->execute_script("CREATE TABLE v(t TEXT, n, r REAL, b BLOB);"
                                 "INSERT INTO v VALUES (NULL, NULL, NULL, NULL);"
                                 "INSERT INTO v VALUES ('x', 7, 2.5, x'0102');")
                  .ok());
  auto select = db->prepare("SELECT t, n, r, b FROM v ORDER BY rowid");
  ASSERT_TRUE(select.ok());

  ASSERT_TRUE(*select->step());
  Row nulls = select->row();
  // A plain type reads NULL as its empty or zero value; only an optional tells NULL apart from a
  // stored one.
  EXPECT_EQ(*nulls.get<std::string>("t"), "");
  EXPECT_FALSE(nulls.get<std::optional<std::string>>("t")->has_value());
  EXPECT_EQ(*nulls.get<std::int64_t>("n"), 0);
  EXPECT_EQ(*nulls.get<double>("r"), 0.0);
  EXPECT_FALSE(*nulls.get<bool>("n"));
  EXPECT_FALSE(nulls.get<std::optional<double>>("r")->has_value());

  ASSERT_TRUE(*select->step());
  Row values = select->row();
  EXPECT_EQ(*values.get<std::string>("T"), "x") << "SQL names ignore ASCII case";
  EXPECT_EQ(*values.get<double>("n"), 7.0) << "an integer is read where a real is expected";
  EXPECT_EQ(*values.get<std::optional<double>>("r"), 2.5);
  EXPECT_EQ(*values.get<Blob>("b"), (Blob{1, 2}));

  auto blob_as_text = values.get<std::string>("b");
  ASSERT_FALSE(blob_as_text.ok());
  EXPECT_EQ(blob_as_text.error().code, kDecode);
  EXPECT_EQ(blob_as_text.error_text().rfind("error occurred while decoding column \"b\"", 0), 0u);
  // Text is not converted to a number: reading 'x' as an integer is a decode error, not 0.
  EXPECT_EQ(values.get<std::int64_t>("t").error().code, kDecode);
  EXPECT_EQ(values.get<std::string>("missing").error_text(), "no column found for name: missing");

  // By place the same rules, and a failure names the column.
  EXPECT_EQ(*values.get<std::string>(0), "x");
  EXPECT_EQ(*values.get<double>(1), 7.0);
  // The first star opens the result, the second the optional.
  EXPECT_EQ(**values.get<std::optional<std::string_view>>(0), "x");
  EXPECT_EQ(values.get<std::string>(3).error_text(), blob_as_text.error_text());
  EXPECT_EQ(values.get<std::int64_t>(0).error_text(), values.get<std::int64_t>("t").error_text());
  // The four columns have places 0 to 3, so -1 and 4 are the nearest ones outside.
  for (const int outside : {-1, 4}) EXPECT_EQ(values.get<std::string>(outside).error().code, kColumnNotFound) << outside;
  // After the last row, step succeeds with false; the end of the rows is not an error.
  EXPECT_FALSE(*select->step());
}

TEST(SqliteLayer, BindsByIndexAndNameAndReportsBadNames) {
  TempDir dir;
  auto db = open_created(dir);
  ASSERT_TRUE(db->execute_script("CREATE TABLE p(a TEXT, b INTEGER, c REAL)").ok());
  auto insert = db->prepare("INSERT INTO p VALUES ($1, $2, $3)");
  ASSERT_TRUE(insert.ok());
  // Names and numbers address the same parameters and can be mixed. The empty optional is stored
  // as NULL, as the read of c below shows.
  insert->bind("$1", "it's; DROP TABLE p").bind(2, std::int64_t{5}).bind("$3", std::optional<double>());
  EXPECT_EQ(*insert->execute(), 1u);

  auto select = db->prepare("SELECT a, b, c FROM p");
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->row().get<std::string>("a"), "it's; DROP TABLE p");
  EXPECT_FALSE(select->row().get<std::optional<double>>("c")->has_value());

  auto bad = db->prepare("INSERT INTO p VALUES (:a, 1, 1)");
  // A wrong name does not fail here, which keeps calls to bind chainable; the error comes out of
  // execute.
  bad->bind(":nope", "x");
  auto refused = bad->execute();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("unknown parameter :nope"), std::string::npos);
}

TEST(SqliteLayer, CachedStatementIsReusedButNeverSharedWhileInUse) {
  TempDir dir;
  auto db = open_created(dir);
  ASSERT_TRUE(db->execute_script("CREATE TABLE n(x); INSERT INTO n VALUES (1), (2);").ok());
  auto outer = db->prepare("SELECT x FROM n ORDER BY x");
  ASSERT_TRUE(*outer->step());
  {
    // The same text while the first one stands on a row must get its own statement.
    auto inner = db->prepare("SELECT x FROM n ORDER BY x");
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(*inner->row().get<std::int64_t>("x"), 1);
    // Moves inner on to row 2. Had both handles shared one statement, outer would have moved too
    // and could not still read 1 below.
    ASSERT_TRUE(*inner->step());
  }
  EXPECT_EQ(*outer->row().get<std::int64_t>("x"), 1);
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->row().get<std::int64_t>("x"), 2);
}

TEST(SqliteLayer, StatementCacheEvictsOldestAndStaysCorrect) {
  TempDir dir;
  ConnectionOptions options;
  options.statement_cache = 2;
  auto db = open_created(dir, options);
  // Five different texts pass through a cache of two, so the second round meets texts that had to
  // be evicted. Each text yields its own number, which would reveal a statement handed out for the
  // wrong text.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) {
      auto select = db->prepare("SELECT " + std::to_string(i) + " AS v");
      ASSERT_TRUE(*select->step());
      EXPECT_EQ(*select->row().get<std::int64_t>("v"), i);
    }
  }
}

TEST(SqliteLayer, NeverCreatesMissingFileUnlessAsked) {
  TempDir dir;
  // Opened without open_created, because that would set the create option.
  auto missing = Connection::open(dir / "absent.sqlite");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(), "error returned from database: (code: 14) unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.sqlite"));
}

TEST(SqliteLayer, ForeignKeysAreEnforced) {
  TempDir dir;
  auto db = open_created(dir);
  ASSERT_TRUE(db->execute_script("CREATE TABLE parent(id TEXT PRIMARY KEY);"
                                 "CREATE TABLE child(pid TEXT REFERENCES parent(id))")
                  .ok());
  auto refused = db->execute_script("INSERT INTO child VALUES ('nobody')");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("FOREIGN KEY constraint failed"), std::string::npos);
}

TEST(SqliteLayer, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_created(dir);
  ASSERT_TRUE(db->execute_script("CREATE TABLE r(x)").ok());
  {
    // Leaves the block without a commit, so its destructor has to undo the insert and end the
    // transaction.
    auto transaction = Transaction::begin(*db);
    ASSERT_TRUE(db->execute_script("INSERT INTO r VALUES (1)").ok());
  }
  EXPECT_FALSE(db->in_transaction());
  {
    auto transaction = Transaction::begin(*db, Transaction::Mode::immediate);
    ASSERT_TRUE(db->execute_script("INSERT INTO r VALUES (2)").ok());
    ASSERT_TRUE(transaction->commit().ok());
  }
  // The count and the maximum together tell which insert survived: one row with value 2 means that
  // the 1 was rolled back and the 2 was kept.
  auto count = db->prepare("SELECT count(*) AS c, max(x) AS m FROM r");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(*count->row().get<std::int64_t>("c"), 1);
  EXPECT_EQ(*count->row().get<std::int64_t>("m"), 2);
}

TEST(SqliteLayer, WriterBlockedPastBusyTimeoutFailsWithLocked) {
  TempDir dir;
  ConnectionOptions options;
  options.busy_timeout = std::chrono::milliseconds(150);
  auto first = open_created(dir, options);
  ASSERT_TRUE(first->execute_script("PRAGMA journal_mode = WAL; CREATE TABLE w(x)").ok());
  auto second = open_created(dir, options);

  // Immediate mode takes the write lock at once, so the second connection is blocked although
  // nothing has been written yet.
  auto holding = Transaction::begin(*first, Transaction::Mode::immediate);
  ASSERT_TRUE(holding.ok());
  auto started = std::chrono::steady_clock::now();
  auto blocked = second->execute_script("INSERT INTO w VALUES (1)");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error_text().find("database is locked"), std::string::npos);
  // The bound lies below the 150 ms timeout to leave room for timer differences, yet still shows
  // that the writer waited and did not fail at once.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace vl::database
