#include "database/startup.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "database/error.hpp"
#include "database/files.hpp"
#include "database/state.hpp"
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/secrets.hpp"

namespace vl::database {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSetupTarget = "app_lib::database::setup";
constexpr const char* kManagerTarget = "app_lib::database::manager";

Result<fs::path> data_dir() {
  auto dir = paths::app_data_dir();
  if (!dir) return fail("failed to get app data dir: " + dir.error_text());
  return dir;
}

bool looks_damaged(const std::string& text) {
  return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

// A free name beside `file` that says when it was set aside: "<name>.orphaned-20250102T030405Z".
fs::path aside_name(const fs::path& file) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{now - day};
  std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  time.hours().count(), time.minutes().count(), time.seconds().count());
  fs::path base = file;
  base += ".orphaned-" + stamp;
  fs::path candidate = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = base;
    candidate += "-" + std::to_string(n);
  }
  return candidate;
}

// The damaged log may hold committed transactions: it is renamed, never deleted.
void set_aside(const fs::path& file, std::string_view label) {
  if (!metadata_readable(file)) return;  // nothing there
  fs::path target = aside_name(file);
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) {
    log::warn(kManagerTarget, "Failed to move {} file aside: {}", label, ec.message());
  } else {
    log::info(kManagerTarget, "Moved orphaned {} file {} to: {}", label, file.string(), target.string());
  }
}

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

}  // namespace

Result<fs::path> database_path() {
  auto dir = data_dir();
  if (!dir) return dir.error();
  return *dir / kDatabaseFileName;
}

Result<fs::path> legacy_database_path() {
  auto dir = data_dir();
  if (!dir) return dir.error();
  return *dir / kLegacyDatabaseFileName;
}

Result<bool> is_first_launch() {
  auto path = database_path();
  if (!path) return path.error();
  return !metadata_readable(*path);
}

Result<DatabaseManager> open_database_with_recovery(const PoolOptions& options) {
  auto dir = data_dir();
  if (!dir) return dir.error();
  if (auto ec = ensure_directory(*dir)) return io_error(ec.message());

  const fs::path db_path = *dir / kDatabaseFileName;
  const fs::path legacy_path = *dir / kLegacyDatabaseFileName;
  fs::path wal_path = db_path;
  wal_path += "-wal";
  fs::path shm_path = db_path;
  shm_path += "-shm";

  log::info(kManagerTarget, "Database path: {}", db_path.string());
  log::info(kManagerTarget, "Legacy backend DB path: {}", legacy_path.string());

  auto first = DatabaseManager::create(db_path, legacy_path, options);
  if (first) {
    log::info(kManagerTarget, "Database opened successfully");
    return first;
  }
  const std::string& text = first.error_text();
  if (!looks_damaged(text)) {
    log::error(kManagerTarget, "Database connection failed: {}", text);
    return first.error();
  }

  log::warn(kManagerTarget, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  log::warn(kManagerTarget, "Error details: {}", text);
  set_aside(wal_path, "WAL");
  set_aside(shm_path, "SHM");

  log::info(kManagerTarget, "Retrying database connection after WAL cleanup...");
  auto second = DatabaseManager::create(db_path, legacy_path, options);
  if (second) {
    log::info(kManagerTarget, "Database opened successfully after WAL recovery");
    return second;
  }
  log::error(kManagerTarget, "Database connection failed even after WAL cleanup: {}", second.error_text());
  return second.error();
}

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

  auto manager = open_database_with_recovery(app_pool_options(app));
  if (!manager) return fail("Failed to initialize database manager: " + manager.error_text());
  app.manage(std::make_shared<AppState>(AppState{std::move(manager).value()}));
  log::info(kSetupTarget, "Database initialized successfully");
  return ok();
}

void notify_first_launch(shell::App& app) {
  rt::default_clock().sleep_for(std::chrono::milliseconds(500));
  emit_first_launch(app);
}

}  // namespace vl::database
