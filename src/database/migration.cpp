/*
 * Brings a database up to date with an ordered list of migrations and records each one in a
 * bookkeeping table. run_migrations creates that table, turns away a database whose records don't
 * fit the list, then walks the list and hands each unrecorded migration to apply. Its picture of
 * what is recorded is read once, before the walk, so apply reads the table again inside its own
 * transaction before it trusts it. Errors end the run at once, and migrations committed by then
 * stay applied.
 */
#include "database/migration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "database/connection.hpp"
#include "database/error.hpp"
#include "database/transaction.hpp"

namespace vl::database {
namespace {

// The view points into `migration`, which must outlive its use as a bound blob.
std::string_view checksum_bytes(const SchemaMigration& migration) {
  return {reinterpret_cast<const char*>(migration.checksum.data()), migration.checksum.size()};
}

// The sizes are compared first, so a longer recorded blob can't make std::equal read past the end
// of the 48-byte checksum.
bool same_checksum(const Blob& recorded, const SchemaMigration& migration) {
  return recorded.size() == migration.checksum.size() &&
         std::equal(recorded.begin(), recorded.end(), migration.checksum.begin());
}

Result<std::map<std::int64_t, Blob>> applied_migrations(Connection& connection) {
  auto select = connection.prepare(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable));
  if (!select) return select.error();
  std::map<std::int64_t, Blob> applied;
  for (;;) {
    auto has_row = select->step();
    if (!has_row) return has_row.error();
    if (!*has_row) return applied;
    auto version = select->row().get<std::int64_t>("version");
    if (!version) return version.error();
    auto checksum = select->row().get<Blob>("checksum");
    if (!checksum) return checksum.error();
    applied.emplace(*version, std::move(checksum).value());
  }
}

// Keeps the cause's message as a suffix but replaces its kind with kMigrate.
Error while_executing(const SchemaMigration& migration, const Error& cause) {
  return Error(fmt::format("while executing migration {}: {}", migration.version, cause.message), kMigrate);
}

// Applies one migration with its bookkeeping row in one transaction. The write lock is taken
// first, and the bookkeeping is read again under it, so that two openers of the same file never
// apply a migration twice.
Status apply(Connection& connection, const SchemaMigration& migration) {
  const auto started = std::chrono::steady_clock::now();
  auto transaction = Transaction::begin(connection, Transaction::Mode::immediate);
  if (!transaction) return while_executing(migration, transaction.error());

  auto applied = applied_migrations(connection);
  if (!applied) return applied.error();
  if (auto it = applied->find(migration.version); it != applied->end()) {
    if (!same_checksum(it->second, migration)) {
      return migrate_error(fmt::format("migration {} was previously applied but has been modified", migration.version));
    }
    // Another opener committed this same migration after the caller's read. Nothing is left to do,
    // so the transaction is ended without changes and the walk goes on.
    return transaction->rollback();
  }

  Status executed = connection.execute_script(migration.sql);
  if (!executed) return while_executing(migration, executed.error());

  // The row joins the transaction that ran the script, so neither is stored without the other. The
  // -1 fills the NOT NULL execution_time until the duration is known.
  auto insert = connection.prepare(fmt::format(
      "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
      kMigrationsTable));
  if (!insert) return while_executing(migration, insert.error());
  insert->bind(1, migration.version).bind(2, migration.description).bind_blob(3, checksum_bytes(migration));
  auto inserted = insert->execute();
  if (!inserted) return while_executing(migration, inserted.error());

  VL_TRY(transaction->commit());
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // The duration includes the wait for the write lock and the commit, so it can be written only
  // afterwards, outside the transaction. If this update fails the error ends the run, but the
  // migration stays recorded with -1 and a later run skips it.
  auto timing = connection.prepare(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable));
  if (!timing) return timing.error();
  timing->bind(1, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()))
      .bind(2, migration.version);
  auto timed = timing->execute();
  if (!timed) return timed.error();
  return ok();
}

}  // namespace

Status run_migrations(Connection& connection, std::span<const SchemaMigration> migrations) {
  VL_TRY(connection.execute_script(kCreateMigrationsTable));

  {
    // A row with success = false blocks the run before anything is applied; the lowest such
    // version is reported.
    auto dirty = connection.prepare(
        fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable));
    if (!dirty) return dirty.error();
    auto has_row = dirty->step();
    if (!has_row) return has_row.error();
    if (*has_row) {
      auto version = dirty->row().get<std::int64_t>("version");
      if (!version) return version.error();
      return migrate_error(fmt::format(
          "migration {} is partially applied; fix and remove its row from {} by hand", *version, kMigrationsTable));
    }
  }

  auto applied = applied_migrations(connection);
  if (!applied) return applied.error();
  // With versions 1, 2 and 3 recorded and a list of 1 and 2, the check stops at 3 and the schema
  // is left alone.
  for (const auto& entry : *applied) {
    const auto version = entry.first;  // a copy: clang 14 cannot capture a structured binding
    bool known = std::any_of(migrations.begin(), migrations.end(),
                             [&](const SchemaMigration& m) { return m.version == version; });
    if (!known) {
      return migrate_error(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
    }
  }

  // The list is followed in the order given, without sorting. A gap is filled too: with 1 and 3
  // recorded and a list of 1, 2, 3, version 2 is applied now, after 3.
  for (const auto& migration : migrations) {
    if (auto it = applied->find(migration.version); it != applied->end()) {
      if (!same_checksum(it->second, migration)) {
        return migrate_error(
            fmt::format("migration {} was previously applied but has been modified", migration.version));
      }
      continue;
    }
    VL_TRY(apply(connection, migration));
  }
  return ok();
}

}  // namespace vl::database
