#pragma once
// File work around the database file.
#include <filesystem>
#include <system_error>

#include "support/result.hpp"

namespace vl::database {

// True when the metadata of `path` can be read; a failure of any kind counts as "not there".
bool metadata_readable(const std::filesystem::path& path);

// Creates `dir` with its missing parents unless its metadata can be read.
std::error_code ensure_directory(const std::filesystem::path& dir);

}  // namespace vl::database
