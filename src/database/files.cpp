/*
 * Checks whether a path can be inspected and creates directories on demand, reporting file-system
 * failures through return values so that callers decide what follows.
 */
#include "database/files.hpp"

#include "database/error.hpp"

namespace vl::database {

namespace fs = std::filesystem;

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return false;
  (void)fs::status(path, ec);
  return !ec;
}

std::error_code ensure_directory(const fs::path& dir) {
  std::error_code ec;
  if (!metadata_readable(dir)) fs::create_directories(dir, ec);
  return ec;
}

}  // namespace vl::database
