/*
 * Decides which paths a caller may reach and opens them. A path is first folded to an absolute
 * spelling, then matched against the files allowed one by one and the folders given as roots. A
 * match is split into a root and a relative part, and opening goes through the root's descriptor
 * instead of the full path. The mutex guards the lists.
 */
#include "app/file_access.hpp"

#include <algorithm>

#include "support/beneath.hpp"
#include "support/fs_util.hpp"

namespace vl::app {
namespace {

// The absolute form as written, with "." and ".." folded; links are left as they are.
std::filesystem::path plain(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  auto out = absolute.lexically_normal();
  // A trailing slash leaves an empty file name, so "/a/b/" becomes "/a/b" and compares equal to
  // it; "/" stays as it is.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// A root as written and as its links resolve: a page may name either.
std::vector<std::filesystem::path> spellings(const std::filesystem::path& root) {
  // A root "/home/rec" linking to "/data/rec" gives both spellings, and one without links gives a
  // single entry.
  std::vector<std::filesystem::path> out;
  if (auto p = plain(root); !p.empty()) out.push_back(p);
  if (auto r = fs::resolved(root); !r.empty() && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

}  // namespace

Error access_refused(const std::filesystem::path& path) {
  return fail("Access to " + path.string() + " is not allowed");
}

void FileAccess::allow_folder(const std::filesystem::path& folder) {
  auto p = plain(folder);
  if (p.empty()) return;
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(p));
}

void FileAccess::add_root_source(RootSource source, bool made) {
  std::lock_guard lock(mutex_);
  sources_.emplace_back(std::move(source), made);
}

void FileAccess::allow_file(const std::filesystem::path& file) {
  auto p = plain(file);
  if (p.empty()) return;
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(p));
}

// Matches the exact folded spelling without resolving links, so another route to the same file
// does not count.
bool FileAccess::chosen(const std::filesystem::path& file) const {
  auto p = plain(file);
  if (p.empty()) return false;
  std::lock_guard lock(mutex_);
  return std::find(files_.begin(), files_.end(), p) != files_.end();
}

void FileAccess::allow_import(const std::filesystem::path& file) {
  auto p = plain(file);
  if (p.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::find(imports_.begin(), imports_.end(), p) == imports_.end()) imports_.push_back(std::move(p));
}

// The import list is consulted first, and a path not on it must pass the ordinary check. Being on
// the list does not admit a path to the other methods.
Result<std::filesystem::path> FileAccess::check_import(const std::filesystem::path& path) const {
  auto p = plain(path);
  {
    std::lock_guard lock(mutex_);
    if (!p.empty() && std::find(imports_.begin(), imports_.end(), p) != imports_.end()) return p;
  }
  return check(path);
}

std::vector<FileAccess::Root> FileAccess::roots(const std::filesystem::path& target) const {
  std::vector<Root> out;
  std::vector<std::pair<RootSource, bool>> sources;
  {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) out.push_back({folder, false});
    // The sources are copied so that they run after the lock is released; one that calls back into
    // this object then does not block on it.
    sources = sources_;
  }
  for (const auto& [source, made] : sources)
    for (const auto& folder : source(target)) out.push_back({folder, made});
  return out;
}

// A made root is opened in two steps: for "/data/m1", first "/data", then "m1" beneath that
// descriptor. Other roots are opened by their full path.
Result<fs::Fd> open_root(const Admitted& admitted) {
  if (!admitted.made) return fs::open_folder(admitted.root);
  auto parent = fs::open_folder(admitted.root.parent_path());
  if (!parent) return parent.error();
  return fs::open_folder_beneath(parent->get(), admitted.root.filename());
}

Result<Admitted> FileAccess::admit(const std::filesystem::path& path) const {
  const auto target = plain(path);
  if (target.empty() || !target.has_filename()) return access_refused(path);
  // A chosen file needs no root: "/home/u/a.wav" is split into the folder "/home/u" and the name
  // "a.wav".
  if (chosen(target)) return Admitted{target.parent_path(), target.filename(), true};
  for (const auto& root : roots(target)) {
    // A made folder is taken as written only: its resolved spelling would follow a swapped link.
    const auto names = root.made ? std::vector<std::filesystem::path>{plain(root.folder)} : spellings(root.folder);
    // The first root that strictly contains the target wins, so a root itself is refused here.
    // With root "/data" and target "/data/m1/a.wav", the relative part is "m1/a.wav".
    for (const auto& spelling : names)
      if (!spelling.empty() && fs::strictly_inside(target, spelling))
        return Admitted{spelling, target.lexically_relative(spelling), false, root.made};
  }
  return access_refused(path);
}

// Unlike the check for files, this accepts a root itself, with an empty relative part, and ignores
// the files chosen singly.
Result<Admitted> FileAccess::admit_folder(const std::filesystem::path& folder) const {
  const auto target = plain(folder);
  if (target.empty()) return access_refused(folder);
  for (const auto& root : roots(target)) {
    const auto names = root.made ? std::vector<std::filesystem::path>{plain(root.folder)} : spellings(root.folder);
    for (const auto& spelling : names) {
      if (spelling.empty()) continue;
      if (target == spelling) return Admitted{spelling, {}, false, root.made};
      if (fs::strictly_inside(target, spelling))
        return Admitted{spelling, target.lexically_relative(spelling), false, root.made};
    }
  }
  return access_refused(folder);
}

Result<std::filesystem::path> FileAccess::open_folder(const std::filesystem::path& folder) const {
  auto admitted = admit_folder(folder);
  if (!admitted) return admitted.error();
  auto root = open_root(*admitted);
  if (!root) return access_refused(folder);
  // The descriptor is dropped at once: the open only proves that the folder can be reached beneath
  // its root. A failure gives the same refusal as a folder outside the roots.
  if (!fs::open_folder_beneath(root->get(), admitted->relative)) return access_refused(folder);
  return admitted->root / admitted->relative;
}

Result<fs::Fd> FileAccess::open_for_reading(const std::filesystem::path& path) const {
  auto admitted = admit(path);
  if (!admitted) return admitted.error();
  auto root = open_root(*admitted);
  if (!root) return root.error();
  // The one_link condition applies to files found through a root and is lifted for a file chosen
  // by itself.
  return fs::open_beneath(root->get(), admitted->relative, {.one_link = !admitted->chosen});
}

// Judges the path without opening the target, so a success does not show that the file exists.
Result<std::filesystem::path> FileAccess::check(const std::filesystem::path& path) const {
  auto admitted = admit(path);
  if (!admitted) return admitted.error();
  return admitted->root / admitted->relative;
}

}  // namespace vl::app
