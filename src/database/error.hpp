#pragma once
// Errors of the database access layer. Each carries its kind in Error::code and a text that
// callers log, show and search (the recovery looks for SQLite's "malformed" and "corrupt").
#include <string_view>

#include "support/result.hpp"

struct sqlite3;

namespace vl::database {

enum ErrorKind : int {
  kDatabase = 1,    // SQLite refused: "error returned from database: (code: N) <SQLite's message>"
  kIo,              // file work around the database: "error communicating with database: <reason>"
  kDecode,          // a column value that does not fit its field
  kColumnNotFound,  // "no column found for name: <name>"
  kProtocol,        // "encountered unexpected or invalid data: <message>"
  kRowNotFound,     // a query that had to give a row gave none
  kPoolTimedOut,    // "pool timed out while waiting for an open connection"
  kPoolClosed,      // "attempted to acquire a connection on a closed pool"
  kMigrate,         // the migration runner refused the database
};

// The last error of `db` with its extended result code.
Error sqlite_error(sqlite3* db);
Error sqlite_error(int code, std::string_view message);
Error io_error(std::string_view reason);
Error decode_error(std::string_view column, std::string_view reason);
Error column_not_found(std::string_view name);
Error protocol_error(std::string_view message);
Error row_not_found();
Error pool_timed_out();
Error pool_closed();
Error migrate_error(std::string_view message);
// "No meeting with id <meeting_id>", kind kRowNotFound: a command named a meeting the library
// does not have.
Error no_meeting_with_id(std::string_view meeting_id);
Error no_transcript_line_with_id(std::string_view transcript_id);

// A row written for `meeting_id` that SQLite refused for its meeting reference names the meeting
// the library does not have ("No meeting with id …", kind kRowNotFound); any other error is kept.
Error unknown_meeting_or(Error error, std::string_view meeting_id);

}  // namespace vl::database
