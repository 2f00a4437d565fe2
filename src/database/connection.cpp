/*
 * Opens a SQLite connection, lends out prepared statements from a least-recently-used cache, and
 * takes turns at writing through an optional shared gate. A cached statement's handle is shared
 * between the cache and the Statement given to the caller, while scripts bypass the cache
 * altogether. Destroying the connection gives back a write turn still held before the database
 * handle is closed.
 */
#include "database/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace vl::database {

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                     const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  // No URI parsing: the path is a file name, never a set of options.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which carries the detailed message and has to
    // be closed. The error is built first because closing discards that message; closing a null
    // handle does nothing.
    Error error = db ? sqlite_error(db) : sqlite_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  // From here the object owns the handle, so an early return closes it. The constructor is
  // private, which rules out std::make_unique.
  std::unique_ptr<Connection> connection(new Connection(db, options));
  // SQLite keeps this setting per connection, not in the file, so it is applied at each open.
  if (options.foreign_keys) {
    auto enforced = connection->execute_script("PRAGMA foreign_keys = ON");
    if (!enforced) {
      connection->keep_log_on_close();
      return enforced.error();
    }
  }
  return connection;
}

Connection::Connection(sqlite3* db, const ConnectionOptions& options)
    : db_(db),
      cache_capacity_(options.statement_cache),
      gate_(options.write_gate),
      busy_timeout_(options.busy_timeout),
      opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  end_write();
  cache_index_.clear();
  cache_.clear();
  // Statements still held elsewhere keep the handle alive until they are finalised.
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto found = cache_index_.find(sql);
  if (found != cache_index_.end() && !found->second->handle->in_use) {
    // Splicing moves the list node without invalidating its iterator, so the index entry stays
    // correct.
    cache_.splice(cache_.begin(), cache_, found->second);
    return Statement(cache_.front().handle, *this);
  }

  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cache_capacity_ > 0 ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_);
  if (stmt == nullptr) return sqlite_error(SQLITE_MISUSE, "empty statement");
  auto handle = std::make_shared<StatementHandle>(stmt);

  // A statement text that is already cached but busy (a nested use) gets a private handle.
  if (cache_capacity_ == 0 || found != cache_index_.end()) return Statement(std::move(handle), *this);

  if (cache_.size() >= cache_capacity_) {
    // The index goes first: its key is a view into the entry's text, which pop_back destroys.
    cache_index_.erase(cache_.back().sql);
    cache_.pop_back();
  }
  cache_.push_front(CacheEntry{std::string(sql), handle});
  // The key views the list node's own copy of the text, not the caller's `sql`, which may be gone
  // after this call. List nodes never move, so the view holds until eviction.
  cache_index_.emplace(cache_.front().sql, cache_.begin());
  return Statement(std::move(handle), *this);
}

Status Connection::execute_script(std::string_view sql) {
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &stmt, &tail);
    if (rc != SQLITE_OK) return sqlite_error(db_);
    cursor = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    // Rows are stepped through and dropped; a statement takes full effect only once it reaches
    // SQLITE_DONE.
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      // The message is copied before finalising. Earlier statements of the script keep their
      // effect unless the caller has a transaction to roll back.
      Error error = sqlite_error(db_);
      sqlite3_finalize(stmt);
      return error;
    }
    sqlite3_finalize(stmt);
  }
  return ok();
}

void Connection::keep_log_on_close() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

Status Connection::begin_write() {
  // Turns are not counted: a second call while holding one succeeds at once, and a single
  // end_write gives it back.
  if (!gate_ || holds_turn_) return ok();
  if (!gate_->enter(busy_timeout_)) return sqlite_error(SQLITE_BUSY, "database is locked");
  holds_turn_ = true;
  return ok();
}

void Connection::end_write() {
  // Makes extra calls harmless, so the destructor can call this whether or not a write was begun.
  if (!holds_turn_) return;
  holds_turn_ = false;
  gate_->leave();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace vl::database
