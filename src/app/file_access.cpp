#include "app/file_access.hpp"

#include <algorithm>

#include "support/paths.hpp"

namespace vl::app {
namespace {

// Absolute, with every link of the existing part resolved and "." and ".." folded.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

}  // namespace

Result<std::filesystem::path> default_recordings_folder() {
  auto base = paths::music_or_documents_dir();
  if (!base) return base.error();
  return *base / "vantiro-log-recordings";
}

FileAccess& FileAccess::shared() {
  static FileAccess access;
  return access;
}

FileAccess::FileAccess(bool default_folders) : default_folders_(default_folders) {}

void FileAccess::allow_folder(const std::filesystem::path& folder) {
  auto r = resolved(folder);
  if (r.empty()) return;
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(r));
}

void FileAccess::allow_file(const std::filesystem::path& file) {
  auto r = resolved(file);
  if (r.empty()) return;
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(r));
}

std::vector<std::filesystem::path> FileAccess::roots() const {
  std::vector<std::filesystem::path> out;
  if (default_folders_) {
    if (auto data = paths::app_data_dir()) out.push_back(resolved(*data));
    if (auto recordings = default_recordings_folder()) out.push_back(resolved(*recordings));
  }
  std::lock_guard lock(mutex_);
  out.insert(out.end(), folders_.begin(), folders_.end());
  return out;
}

Result<std::filesystem::path> FileAccess::check(const std::filesystem::path& path) const {
  auto target = resolved(path);
  auto refused = fail("Access to " + path.string() + " is not allowed");
  if (target.empty() || path.empty()) return refused;
  {
    std::lock_guard lock(mutex_);
    if (std::find(files_.begin(), files_.end(), target) != files_.end()) return target;
  }
  for (const auto& root : roots())
    if (!root.empty() && strictly_inside(target, root)) return target;
  return refused;
}

}  // namespace vl::app
