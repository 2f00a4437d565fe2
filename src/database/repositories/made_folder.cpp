/*
 * Keeps a table of folder paths with their maker and a finished flag. A path is noted unfinished,
 * later marked finished, and removed when forgotten; lookups for stored meetings also leave out
 * paths listed in `deleted_meeting_folders`. A separate table acts as a flag for a one-time
 * upgrade, which adds its folders and clears the flag in one transaction. Paths are compared as
 * exact text throughout.
 */
#include "database/repositories/made_folder.hpp"

#include "database/datetime.hpp"
#include "database/transaction.hpp"

namespace vl::database {
namespace {

// `sql` must have exactly one placeholder, for the path. The number of changed rows is not looked
// at, so a path that matches nothing still gives success.
Status run_with_folder(const Pool& pool, const char* sql, std::string_view folder_path) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto statement = (*connection)->prepare(sql);
  if (!statement) return statement.error();
  statement->bind(1, folder_path);
  auto done = statement->execute();
  if (!done) return done.error();
  return ok();
}

// Takes an open connection rather than the pool, so that `finish_made_folders_upgrade` can run it
// inside its own transaction. A path that is already present is ignored without an error, and its
// maker, flag and creation time stay as they were.
Status insert(Connection& connection, const MadeFolder& folder) {
  auto statement = connection.prepare(
      "INSERT OR IGNORE INTO made_meeting_folders (folder_path, made_by, finished, created_at) VALUES (?, ?, ?, ?)");
  if (!statement) return statement.error();
  statement->bind(1, folder.folder_path)
      .bind(2, folder.made_by)
      .bind(3, static_cast<std::int64_t>(folder.finished ? 1 : 0))
      .bind(4, DateTimeUtc::now().to_rfc3339());
  auto done = statement->execute();
  if (!done) return done.error();
  return ok();
}

}  // namespace

Status note_made_folder(const Pool& pool, std::string_view folder_path, std::string_view made_by) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  return insert(**connection, {std::string(folder_path), std::string(made_by), false});
}

Status finish_made_folder(const Pool& pool, std::string_view folder_path) {
  return run_with_folder(pool, "UPDATE made_meeting_folders SET finished = 1 WHERE folder_path = ?", folder_path);
}

Status forget_made_folder(const Pool& pool, std::string_view folder_path) {
  return run_with_folder(pool, "DELETE FROM made_meeting_folders WHERE folder_path = ?", folder_path);
}

Result<std::vector<MadeFolder>> made_folders(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT folder_path, made_by, finished FROM made_meeting_folders");
  if (!select) return select.error();
  return select->fetch_all<MadeFolder>([](const Row& row) -> Result<MadeFolder> {
    auto folder = row.get<std::string>("folder_path");
    if (!folder) return folder.error();
    auto by = row.get<std::string>("made_by");
    if (!by) return by.error();
    auto finished = row.get<std::int64_t>("finished");
    if (!finished) return finished.error();
    // Any value other than zero reads as finished.
    return MadeFolder{std::move(*folder), std::move(*by), *finished != 0};
  });
}

Result<std::vector<std::string>> stored_made_folders(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The join gives one row per meeting, so a folder shared by two meetings is listed twice. `NOT
  // IN` would match nothing if the inner list held a NULL; `delete_meeting` adds only paths that
  // are neither NULL nor empty.
  auto select = (*connection)->prepare(
      "SELECT f.folder_path FROM made_meeting_folders f JOIN meetings m ON m.folder_path = f.folder_path "
      "WHERE f.folder_path NOT IN (SELECT folder_path FROM deleted_meeting_folders)");
  if (!select) return select.error();
  return select->fetch_all<std::string>([](const Row& row) { return row.get<std::string>("folder_path"); });
}

Result<bool> is_made_folder(const Pool& pool, std::string_view folder_path) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(
      "SELECT 1 FROM made_meeting_folders WHERE folder_path = ? "
      "AND folder_path NOT IN (SELECT folder_path FROM deleted_meeting_folders)");
  if (!select) return select.error();
  select->bind(1, folder_path);
  // The step tells whether a row came back, which is the whole answer; the selected 1 is not read.
  return select->step();
}

Result<bool> made_folders_upgrade_pending(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The table is used as a flag: any row in it means the upgrade is still to be done, and an empty
  // table means it is over.
  auto select = (*connection)->prepare("SELECT 1 FROM made_meeting_folders_upgrade");
  if (!select) return select.error();
  return select->step();
}

Status finish_made_folders_upgrade(const Pool& pool, const std::vector<MadeFolder>& folders) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  // The work sits in a lambda so that a failure at any step comes out at one place, where the
  // transaction is rolled back.
  auto marked = [&]() -> Status {
    for (const auto& folder : folders) VL_TRY(insert(**connection, folder));
    // The flag is cleared in the same transaction as the inserts. If one of them fails, the flag
    // stays and the upgrade is still pending; running it again is harmless to folders already
    // recorded.
    auto done = (*connection)->prepare("DELETE FROM made_meeting_folders_upgrade");
    if (!done) return done.error();
    auto removed = done->execute();
    if (!removed) return removed.error();
    return ok();
  }();
  // The result of the rollback is dropped so that the caller sees the error that caused it.
  if (!marked) {
    (void)transaction->rollback();
    return marked;
  }
  return transaction->commit();
}

}  // namespace vl::database
