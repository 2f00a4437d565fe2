#include "app/file_access.hpp"

#include <algorithm>

#include "support/fs_util.hpp"
#include "support/paths.hpp"

namespace vl::app {

using fs::resolved;
using fs::strictly_inside;

Result<std::filesystem::path> default_recordings_folder() {
  auto base = paths::music_or_documents_dir();
  if (!base) return base.error();
  return *base / "vantiro-log-recordings";
}

FileAccess::FileAccess(bool default_folders) : default_folders_(default_folders) {}

void FileAccess::allow_folder(const std::filesystem::path& folder) {
  auto r = resolved(folder);
  if (r.empty()) return;
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(r));
}

void FileAccess::add_root_source(RootSource source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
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
  std::vector<RootSource> sources;
  {
    std::lock_guard lock(mutex_);
    out.insert(out.end(), folders_.begin(), folders_.end());
    sources = sources_;
  }
  for (const auto& source : sources)
    for (const auto& folder : source()) out.push_back(resolved(folder));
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
