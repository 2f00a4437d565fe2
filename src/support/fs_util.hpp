#pragma once
// Small file helpers with errors as values.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::fs {

// The whole content of a regular file. Fails with "Failed to read <path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `data` so that a reader or a crash sees either the old content or the new,
// never a mix: the data goes into a temporary file in the same folder, is flushed to disk, and is
// renamed over the target; the folder entry is flushed too. An existing target keeps its
// permission bits; a new one gets 0666 minus the umask. The folder must exist. On failure the
// target is unchanged and the temporary file is removed. Safe from several threads for different
// targets; writers of the same target must be serialised by the caller (the last rename wins).
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Absolute, with every link of the existing part resolved and "." and ".." folded; empty when
// the working folder cannot be read.
std::filesystem::path resolved(const std::filesystem::path& path);

// Whether `path` lies below `folder`, compared part by part (a trailing separator of `folder` is
// ignored); `folder` itself is not inside. Both should be resolved first.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vl::fs
