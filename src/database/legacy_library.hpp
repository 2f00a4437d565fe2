#pragma once
// Whether a file offered for import is a meeting library an earlier version left, looked at
// before anything is copied.
#include <filesystem>

#include "support/result.hpp"

namespace vl::database {

// Nothing when `file` is a SQLite database whose "meetings" and "transcripts" tables have the
// columns every library has had (id, title, created_at, updated_at; id, meeting_id, transcript,
// timestamp). Read as it lies on the disk, without changing it, its write-ahead log left aside
// (the import copies the main file alone). Else the access layer's input/output error for a
// file that cannot be read, or "<file> is not a meeting library (...)" naming what is wrong.
Status check_legacy_library(const std::filesystem::path& file);

}  // namespace vl::database
