#pragma once
// Bringing in a meeting library an earlier version left: checked as it lies, copied, brought up
// to date and checked again before it becomes the library. Nothing of a refused file is left.
#include <filesystem>
#include <string>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

// Makes the library at `file` the library at `library`, on the calling thread (it reads and
// writes the whole file: run it where blocking is allowed). Copies that earlier imports cut off
// left beside `library` are removed first. Then, in this order, each failure ending the call with
// nothing changed:
// - `file` is opened once, without waiting on anything that is no regular file, and its header
//   read: a file larger or smaller than the pages its header names is refused before more of it
//   is read ("<file> is not a meeting library (...)", as for every refusal of its content);
// - its "meetings" and "transcripts" tables must have the columns every library has had, with
//   types that hold what a library stores there;
// - an existing `library` is kept as it is: "a meeting library already exists ...";
// - the file is copied beside `library`, the copy brought up to date by the migrations (a failure
//   says so with the migration's reason) and checked: SQLite's quick check, every column of a
//   new library present, every value of the types a library reads;
// - the copy takes the name `library`, unless a library appeared meanwhile.
// `file` itself is never written. A file that cannot be opened fails with the access layer's
// input/output error.
Status import_legacy_library(const std::filesystem::path& file, const std::filesystem::path& library,
                             const PoolOptions& options = {});

// The words of the refusal when `library` exists.
std::string library_exists_refusal(const std::filesystem::path& file);

}  // namespace vl::database
