#pragma once
// Small file helpers with errors as values.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::fs {

// The whole content of a regular file (a FIFO, device or socket is refused at once, with EINVAL
// as the error's code). Fails with "Failed to read <path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path);
// The same for a file that is parsed: one past `max_bytes` is refused unread, with EFBIG as the
// error's code ("Failed to read <path>: the file is larger than <n> MiB").
Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

struct AtomicWrite {
  // The new file's exact permission bits, in force before any byte is written (for files that
  // hold secrets). Unset: an existing target keeps its bits; a new one gets 0666 minus the umask.
  std::optional<std::filesystem::perms> permissions{};
  // A fixed name for the temporary file in the target's folder, made new: whatever stands at it
  // (a link, a hard link) is removed as an entry first, never written through. Empty: a fresh
  // unique name.
  std::string temporary_name{};
  // Links the new file into place instead of renaming it over the target: an existing target is
  // kept and the write fails with the code EEXIST (for files that must never be replaced).
  bool keep_existing = false;
};

// Replaces `path` with `data` so that a reader or a crash sees either the old content or the new,
// never a mix: the data goes into a temporary file in the same folder, is flushed to disk, and is
// renamed over the target; the folder entry is flushed too. The folder must exist. Fails with
// "Failed to write <path>: <reason>" and the errno value as the error's code; the target is then
// unchanged and the temporary file is removed. Safe from several threads for different targets;
// writers of the same target must be serialised by the caller (the last rename wins).
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, const AtomicWrite& how = {});

// Creates `dir` and every missing folder above it with mode 0700 (owner only); folders that
// exist are left as they are. Fails with "Failed to create folder <path>: <reason>".
Status create_private_dirs(const std::filesystem::path& dir);

// Absolute, with every link of the existing part resolved and "." and ".." folded; empty when
// the working folder cannot be read.
std::filesystem::path resolved(const std::filesystem::path& path);

// Whether `path` lies below `folder`, compared part by part (a trailing separator of `folder` is
// ignored); `folder` itself is not inside. Both should be resolved first.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vl::fs
