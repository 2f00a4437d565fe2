/*
 * Locates the library file in the application data directory, refuses anything there that is not a
 * plain file, and opens it through DatabaseManager::create. When the error text points to damage,
 * the two journal files are renamed and the same opening is tried once more; other errors go
 * straight back to the caller. The path functions and the first-launch test only look and change
 * nothing on disk.
 */
#include "database/startup.hpp"

#include <string>
#include <system_error>

#include "database/error.hpp"
#include "database/files.hpp"
#include "support/damaged_files.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::database {
namespace {

namespace fs = std::filesystem;
constexpr const char* kManagerTarget = "app_lib::database::manager";

Result<fs::path> data_dir() {
  auto dir = paths::app_data_dir();
  if (!dir) return fail("failed to get app data dir: " + dir.error_text());
  return dir;
}

// The search is case-sensitive. SQLite's "database disk image is malformed" matches and leads to
// recovery, while "database is locked" does not, so a busy library never has its journal files
// moved.
bool looks_damaged(const std::string& text) {
  return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

// The damaged log may hold committed transactions: it is renamed, never deleted.
void set_aside(const fs::path& file, std::string_view label) {
  if (!metadata_readable(file)) return;  // nothing there
  fs::path target = aside_path(file, "orphaned");
  std::error_code ec;
  // The error_code form does not throw. A failed rename is only logged, and the second opening is
  // still attempted.
  fs::rename(file, target, ec);
  if (ec) {
    log::warn(kManagerTarget, "Failed to move {} file aside: {}", label, ec.message());
  } else {
    log::info(kManagerTarget, "Moved orphaned {} file {} to: {}", label, file.string(), target.string());
  }
}

}  // namespace

// SQLite would follow a link, and open a FIFO or device as well, and write its journal beside what
// it reached: the library must be a plain file in the data folder, or missing.
Status plain_library_file(const fs::path& file) {
  std::error_code ec;
  const auto kind = fs::symlink_status(file, ec).type();
  // A missing file may also set the error code, so the code counts as a failure only when the type
  // is something other than not_found.
  if (ec && kind != fs::file_type::not_found) return fail(ec.message());
  const char* what = nullptr;
  if (kind == fs::file_type::symlink) what = "a link";
  else if (kind == fs::file_type::directory) what = "a folder";
  else if (kind != fs::file_type::not_found && kind != fs::file_type::regular) what = "a FIFO, device or socket";
  if (!what) return ok();
  return fail(std::string("it is ") + what + ", not a file");
}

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
  // A link that leads nowhere is no first launch: it is refused when the library opens.
  std::error_code ec;
  // A status of type none, from a query that failed, also counts as not existing and gives true.
  return !fs::exists(fs::symlink_status(*path, ec));
}

Result<DatabaseManager> open_database_with_recovery(const PoolOptions& options) {
  auto dir = data_dir();
  if (!dir) return dir.error();
  // Must come before the opening, since SQLite can create a database file but not the folder it
  // lies in.
  if (auto ec = ensure_directory(*dir)) return io_error(ec.message());

  const fs::path db_path = *dir / kDatabaseFileName;
  const fs::path legacy_path = *dir / kLegacyDatabaseFileName;
  fs::path wal_path = db_path;
  // += appends without a path separator, giving "meeting_minutes.sqlite-wal" beside the database,
  // the name SQLite itself uses.
  wal_path += "-wal";
  fs::path shm_path = db_path;
  shm_path += "-shm";

  log::info(kManagerTarget, "Database path: {}", db_path.string());
  log::info(kManagerTarget, "Legacy backend DB path: {}", legacy_path.string());

  // Checked before create, because opening is already enough to follow a link.
  if (auto plain = plain_library_file(db_path); !plain)
    return io_error("the library file " + db_path.string() + " is refused: " + plain.error_text());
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
  // Both files go together: the -shm file is only an index into the -wal file, and SQLite builds a
  // new one when needed. The database file itself stays in place.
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

}  // namespace vl::database
