#include "app/database_startup.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <system_error>

#include "database/error.hpp"
#include "database/library_check.hpp"
#include "database/repositories/summary.hpp"
#include "database/startup.hpp"
#include "database/state.hpp"
#include "runtime/timer.hpp"
#include "shell/app.hpp"
#include "summary/held_summary.hpp"
#include "support/damaged_files.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/secrets.hpp"

namespace vl::database {
namespace {

constexpr const char* kSetupTarget = "app_lib::database::setup";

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

// Beside the database: its stamp at the last clean exit.
constexpr const char* kCheckedSuffix = ".checked";

fs::path checked_file(const fs::path& db) {
  fs::path file = db;
  file += kCheckedSuffix;
  return file;
}

// The file's size and change time; none while its log holds pages not yet folded in.
std::optional<std::string> library_stamp(const fs::path& db) {
  std::error_code ec;
  const auto size = fs::file_size(db, ec);
  if (ec) return std::nullopt;
  const auto changed = fs::last_write_time(db, ec);
  if (ec) return std::nullopt;
  fs::path log_file = db;
  log_file += "-wal";
  if (fs::exists(log_file, ec) && fs::file_size(log_file, ec) > 0) return std::nullopt;
  return std::to_string(size) + " " + std::to_string(changed.time_since_epoch().count());
}

// Whether the file is as the last clean exit left it; the stamp is used up either way.
bool unchanged_since_clean_exit(const fs::path& db) {
  const auto file = checked_file(db);
  auto kept = vl::fs::read_file(file);
  if (!kept) return false;
  std::error_code ec;
  fs::remove(file, ec);
  const auto now = library_stamp(db);
  return now && *now == *kept;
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
  if (auto plain = plain_library_file(*path); !plain) {
    register_problem(app, {LibraryProblem::Kind::unopened, plain.error_text(), *path, std::nullopt});
    return ok();
  }
  // An empty file holds no library, unless its log beside it still holds one.
  auto empty = [](const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec;
  };
  fs::path log_file = *path;
  log_file += "-wal";
  std::error_code ec;
  if (empty(*path) && (!fs::exists(log_file, ec) || empty(log_file))) {
    register_problem(app, {LibraryProblem::Kind::empty, "the file is empty (0 bytes)", *path, std::nullopt});
    return ok();
  }
  const LibraryShape shape;
  if (auto unlike = not_shaped_as_library(*path, shape)) {
    register_problem(app, {LibraryProblem::Kind::damaged, *unlike, *path, std::nullopt});
    return ok();
  }
  auto manager = open_database_with_recovery(app_pool_options(app));
  if (!manager) {
    const auto kind = not_a_library(manager.error()) ? LibraryProblem::Kind::damaged : LibraryProblem::Kind::unopened;
    register_problem(app, {kind, plain_reason(manager.error()), *path, std::nullopt});
    return ok();
  }
  if (unchanged_since_clean_exit(*path)) {
    log::info(kSetupTarget, "The library is as the last clean exit left it; its full check is skipped");
  } else if (auto finding = quick_check_finding(manager->pool())) {
    manager->pool().close();
    register_problem(app, {LibraryProblem::Kind::damaged, "SQLite's check found: " + *finding, *path, std::nullopt});
    return ok();
  }
  if (auto missing = missing_columns(manager->pool(), shape)) {
    manager->pool().close();
    register_problem(app, {LibraryProblem::Kind::damaged, *missing, *path, std::nullopt});
    return ok();
  }
  app.manage(std::make_shared<AppState>(AppState{std::move(manager).value()}));
  log::info(kSetupTarget, "Database initialized successfully");
  // No summary of this run exists yet: one still marked as running was cut off when the program
  // last ended, and the interface would wait for it for ever.
  auto state = app.try_state<AppState>();
  // A summary the library could not take before the program ended is saved now, or named failed.
  if (auto data_dir = paths::app_data_dir()) summary::settle_held_summaries(state->db_manager.pool(), *data_dir);
  if (auto ended = fail_interrupted_summaries(state->db_manager.pool(), database::kEndedByProgramExit); !ended)
    log::warn(kSetupTarget, "Could not end the summaries left running: {}", ended.error_text());
  else if (*ended > 0)
    log::info(kSetupTarget, "{} summaries left running when the program ended are marked as failed", *ended);
  return ok();
}

void remember_checked_library() {
  auto path = database_path();
  if (!path) return;
  const auto stamp = library_stamp(*path);
  if (!stamp) return;
  if (auto kept = vl::fs::write_file_atomic(checked_file(*path), *stamp); !kept)
    log::warn(kSetupTarget, "Could not keep the library's state for the next start: {}", kept.error_text());
}

void notify_first_launch(shell::App& app) {
  rt::default_clock().sleep_for(std::chrono::milliseconds(500));
  emit_first_launch(app);
}

}  // namespace vl::database
