/*
 * Builds the layer's Error values, pairing a fixed text with a kind. Because the code field holds
 * the kind, SQLite's own number survives only inside the message. unknown_meeting_or searches the
 * message for it, so the wording in sqlite_error and that search must change together.
 */
#include "database/error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace vl::database {

Error sqlite_error(sqlite3* db) {
  // SQLite leaves no handle when it cannot allocate one, hence the out-of-memory code.
  if (db == nullptr) return sqlite_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  // Call this before any further SQLite call on `db`, which could replace the stored error.
  return sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Error sqlite_error(int code, std::string_view message) {
  return Error(fmt::format("error returned from database: (code: {}) {}", code, message), kDatabase);
}

Error io_error(std::string_view reason) {
  return Error(fmt::format("error communicating with database: {}", reason), kIo);
}

Error decode_error(std::string_view column, std::string_view reason) {
  return Error(fmt::format("error occurred while decoding column \"{}\": {}", column, reason), kDecode);
}

Error column_not_found(std::string_view name) {
  return Error(fmt::format("no column found for name: {}", name), kColumnNotFound);
}

Error protocol_error(std::string_view message) {
  return Error(fmt::format("encountered unexpected or invalid data: {}", message), kProtocol);
}

Error row_not_found() {
  return Error("no rows returned by a query that expected to return at least one row", kRowNotFound);
}

Error pool_timed_out() { return Error("pool timed out while waiting for an open connection", kPoolTimedOut); }

Error pool_closed() { return Error("attempted to acquire a connection on a closed pool", kPoolClosed); }

Error migrate_error(std::string_view message) { return Error(std::string(message), kMigrate); }

Error unknown_meeting_or(Error error, std::string_view meeting_id) {
  // The constant is 787, so the search is for "(code: 787)"; the closing bracket keeps longer
  // numbers from matching. It relies on sqlite_error writing the extended code, since the primary
  // code 19 covers other constraints too.
  const std::string code = fmt::format("(code: {})", SQLITE_CONSTRAINT_FOREIGNKEY);
  if (error.code != kDatabase || error.message.find(code) == std::string::npos) return error;
  return no_meeting_with_id(meeting_id);
}

Error no_meeting_with_id(std::string_view meeting_id) {
  return Error(fmt::format("No meeting with id {}", meeting_id), kRowNotFound);
}

Error no_transcript_line_with_id(std::string_view transcript_id) {
  return Error(fmt::format("No transcript line with id {}", transcript_id), kRowNotFound);
}

}  // namespace vl::database
