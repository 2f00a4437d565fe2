#pragma once
// Checks of an existing database file at the start, beyond SQLite opening it: SQLite's quick
// check, and whether its tables are shaped as a meeting library's. Each answers nothing for a
// sound file, else what it found, in words for the person.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

// An opening that failed on the file's content rather than on access to it. A refusal of the
// migration runner (a library of a newer program, a migration left half done) is not.
bool not_a_library(const Error& error);

// The words for the page: SQLite's own message without the access layer's frame, and a library
// of a newer program said as such.
std::string plain_reason(const Error& error);

// The tables and columns of a new library, as the build worked them out from the migrations.
class LibraryShape {
 public:
  LibraryShape();

 private:
  struct Tables;
  std::shared_ptr<const Tables> tables_;
  friend std::optional<std::string> not_shaped_as_library(const std::filesystem::path& file,
                                                          const LibraryShape& shape);
  friend std::optional<std::string> missing_columns(const Pool& pool, const LibraryShape& shape);
};

// Before the migrations touch the file, from one read of its tables: a table under a library's
// name that lacks columns every library of every version has (its first schema's, as far as the
// last still has them), else tables none of which is a library's (another program's SQLite file,
// which the migrations must not change). Nothing for a file without tables (a new library) or one
// that cannot be read here (the opening reports that).
std::optional<std::string> not_shaped_as_library(const std::filesystem::path& file, const LibraryShape& shape);

// SQLite's quick check; a damaged file's connection keeps its log when it closes.
std::optional<std::string> quick_check_finding(const Pool& pool);

// After the migrations: the columns a new library has and this one lacks.
std::optional<std::string> missing_columns(const Pool& pool, const LibraryShape& shape);

}  // namespace vl::database
