#include "app/database_startup.hpp"

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fmt/ranges.h>

#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/error.hpp"
#include "database/migration.hpp"
#include "database/statement.hpp"
#include "database/repositories/summary.hpp"
#include "database/startup.hpp"
#include "database/state.hpp"
#include "runtime/timer.hpp"
#include "shell/app.hpp"
#include "support/damaged_files.hpp"
#include "support/log.hpp"
#include "support/secrets.hpp"

namespace vl::database {
namespace {

constexpr const char* kSetupTarget = "app_lib::database::setup";
constexpr const char* kInterruptedSummary =
    "The summary was interrupted because the program ended. Please generate it again.";

void emit_first_launch(shell::App& app) {
  app.emit("first-launch-detected", nullptr);
  log::info(kSetupTarget, "Emitted first-launch-detected after delay");
}

// The first-launch notice, given the window time to start listening. A state of the app, so the
// wait is cancelled and its thread joined when the app releases its states.
class FirstLaunchNotice {
 public:
  FirstLaunchNotice(shell::App& app, rt::Clock& clock)
      : timer_(kFirstLaunchDelay, [&app] { emit_first_launch(app); }, clock) {}

 private:
  static constexpr std::chrono::milliseconds kFirstLaunchDelay{500};
  rt::Timer timer_;
};

namespace fs = std::filesystem;

// SQLite's result code in the access layer's text "... (code: N) ...".
int sqlite_code(const Error& error) {
  const auto at = error.message.find("(code: ");
  return at == std::string::npos ? -1 : std::atoi(error.message.c_str() + at + 7);
}

// An open that failed on the file's content rather than on access to it. A refusal of the
// migration runner (a library of a newer program, a migration left half done) is not: that file
// stays where it is.
bool not_a_library(const Error& error) {
  if (error.code != kDatabase) return false;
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

// SQLite's quick check: nothing for a sound file, else the first thing it found.
std::optional<std::string> quick_check_finding(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error_text();
  auto found = [&]() -> Result<std::string> {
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
    if (!*row) return columns;
    auto table = query->row().get<std::string>("table_name");
    auto column = query->row().get<std::string>("column_name");
    if (!table) return table.error();
    if (!column) return column.error();
    columns.emplace(std::move(*table), std::move(*column));
  }
}

// The columns of a new library; with `first_schema_only` only those its first schema had too,
// which every library of every version keeps.
std::optional<Columns> library_columns(bool first_schema_only) {
  ConnectionOptions options;
  options.create = true;
  options.foreign_keys = false;
  auto migrated = [&](std::span<const SchemaMigration> migrations) -> std::optional<Columns> {
    auto fresh = Connection::open(":memory:", options);
    if (!fresh || !run_migrations(**fresh, migrations)) return std::nullopt;
    auto columns = table_columns(**fresh);
    if (!columns) return std::nullopt;
    return std::move(*columns);
  };
  auto all = migrated(embedded_migrations());
  if (!all || !first_schema_only || embedded_migrations().empty()) return all;
  auto first = migrated(embedded_migrations().first(1));
  if (!first) return std::nullopt;
  Columns kept;
  for (const auto& column : *first)
    if (all->contains(column)) kept.insert(column);
  return kept;
}

// What `present` lacks of `expected` (with `own_tables_only`, in the tables it has), as a reason.
std::optional<std::string> lacking(const Columns& expected, const Columns& present, bool own_tables_only) {
  std::set<std::string> tables;
  for (const auto& column : present) tables.insert(column.first);
  std::vector<std::string> missing;
  for (const auto& [table, column] : expected) {
    if (own_tables_only && !tables.contains(table)) continue;
    if (!present.contains({table, column})) missing.push_back(table + "." + column);
  }
  if (missing.empty()) return std::nullopt;
  if (missing.size() > 3) missing.resize(3);
  return "the file is not shaped as a meeting library (it lacks " + fmt::format("{}", fmt::join(missing, ", ")) + ")";
}

// Before the migrations touch it: a table of a library under its name that lacks columns every
// library has. Nothing when the file cannot be read here; the opening reports that.
std::optional<std::string> foreign_shape(const fs::path& file) {
  ConnectionOptions options;
  options.foreign_keys = false;
  auto connection = Connection::open(file, options);
  if (!connection) return std::nullopt;
  (*connection)->keep_log_on_close();
  auto present = table_columns(**connection);
  auto expected = library_columns(/*first_schema_only=*/true);
  if (!present || !expected) return std::nullopt;
  return lacking(*expected, *present, /*own_tables_only=*/true);
}

// After the migrations: every column of a new library is there.
std::optional<std::string> missing_columns(const Pool& pool) {
  auto expected = library_columns(/*first_schema_only=*/false);
  if (!expected) return std::nullopt;
  auto connection = pool.acquire();
  if (!connection) return connection.error_text();
  auto present = table_columns(**connection);
  if (!present) return present.error_text();
  auto missing = lacking(*expected, *present, /*own_tables_only=*/false);
  if (missing) (*connection)->keep_log_on_close();
  return missing;
}

// Moves the database and its -wal and -shm aside under one name, so that the kept file opens
// with its own log.
Result<fs::path> move_library_aside(const fs::path& db) {
  auto kept = set_aside_damaged(db);
  if (!kept) return kept.error();
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path from = db;
    from += suffix;
    fs::path to = *kept;
    to += suffix;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, to, ec);
    if (ec) log::warn(kSetupTarget, "Could not move {} aside: {}", from.string(), ec.message());
  }
  return kept;
}

void register_problem(shell::App& app, LibraryProblem problem) {
  if (problem.kind != LibraryProblem::Kind::unopened) {
    auto kept = move_library_aside(problem.file);
    if (kept) {
      problem.kept_as = *kept;
    } else {
      problem.kind = LibraryProblem::Kind::unopened;
      problem.reason += " (" + kept.error_text() + ")";
    }
  }
  log::error(kSetupTarget, "The meeting library {} could not be opened: {}{}", problem.file.string(), problem.reason,
             problem.kept_as ? "; it was kept as " + problem.kept_as->string() : std::string());
  app.manage(std::make_shared<LibraryProblem>(std::move(problem)));
}

}  // namespace

PoolOptions app_pool_options(shell::App& app) {
  PoolOptions options;
  options.keys = app.try_state<secrets::KeyStore>();
  return options;
}

Status initialize_database_on_startup(shell::App& app, rt::Clock& clock) {
  auto first_launch = is_first_launch();
  if (!first_launch) return first_launch.error();
  if (*first_launch) {
    log::info(kSetupTarget, "First launch detected - will notify window when ready");
    app.manage(std::make_shared<FirstLaunchNotice>(app, clock));
    return ok();
  }

  auto path = database_path();
  if (!path) return path.error();
  std::error_code ec;
  if (fs::is_regular_file(*path, ec) && fs::file_size(*path, ec) == 0 && !ec) {
    register_problem(app, {LibraryProblem::Kind::empty, "the file is empty (0 bytes)", *path, std::nullopt});
    return ok();
  }
  if (auto foreign = foreign_shape(*path)) {
    register_problem(app, {LibraryProblem::Kind::damaged, *foreign, *path, std::nullopt});
    return ok();
  }
  auto manager = open_database_with_recovery(app_pool_options(app));
  if (!manager) {
    const auto kind = not_a_library(manager.error()) ? LibraryProblem::Kind::damaged : LibraryProblem::Kind::unopened;
    register_problem(app, {kind, manager.error_text(), *path, std::nullopt});
    return ok();
  }
  if (auto finding = quick_check_finding(manager->pool())) {
    manager->pool().close();
    register_problem(app, {LibraryProblem::Kind::damaged, "SQLite's check found: " + *finding, *path, std::nullopt});
    return ok();
  }
  if (auto missing = missing_columns(manager->pool())) {
    manager->pool().close();
    register_problem(app, {LibraryProblem::Kind::damaged, *missing, *path, std::nullopt});
    return ok();
  }
  app.manage(std::make_shared<AppState>(AppState{std::move(manager).value()}));
  log::info(kSetupTarget, "Database initialized successfully");
  // No summary of this run exists yet: one still marked as running was cut off when the program
  // last ended, and the interface would wait for it for ever.
  auto state = app.try_state<AppState>();
  if (auto ended = fail_interrupted_summaries(state->db_manager.pool(), kInterruptedSummary); !ended)
    log::warn(kSetupTarget, "Could not end the summaries left running: {}", ended.error_text());
  else if (*ended > 0)
    log::info(kSetupTarget, "{} summaries left running when the program ended are marked as failed", *ended);
  return ok();
}

void notify_first_launch(shell::App& app) {
  rt::default_clock().sleep_for(std::chrono::milliseconds(500));
  emit_first_launch(app);
}

}  // namespace vl::database
