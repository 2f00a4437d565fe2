#include "app/file_access.hpp"

#include <algorithm>

#include "support/fs_util.hpp"

namespace vl::app {

using fs::resolved;
using fs::strictly_inside;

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

bool FileAccess::chosen(const std::filesystem::path& file) const {
  auto r = resolved(file);
  if (r.empty() || file.empty()) return false;
  std::lock_guard lock(mutex_);
  return std::find(files_.begin(), files_.end(), r) != files_.end();
}

std::vector<std::filesystem::path> FileAccess::roots(const std::filesystem::path& target) const {
  std::vector<std::filesystem::path> out;
  std::vector<RootSource> sources;
  {
    std::lock_guard lock(mutex_);
    out.insert(out.end(), folders_.begin(), folders_.end());
    sources = sources_;
  }
  for (const auto& source : sources)
    for (const auto& folder : source(target)) out.push_back(resolved(folder));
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
  for (const auto& root : roots(target))
    if (!root.empty() && strictly_inside(target, root)) return target;
  return refused;
}

}  // namespace vl::app
