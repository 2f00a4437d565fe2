#include "database/files.hpp"

#include "database/error.hpp"
#include "support/crypto.hpp"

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

Status copy_database_file(const fs::path& from, const fs::path& to) {
  fs::path partial = to;
  partial += ".partial-" + crypto::hex_encode(crypto::random_bytes(4));
  std::error_code ec;
  fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return io_error(ec.message());
  }
  return ok();
}

}  // namespace vl::database
