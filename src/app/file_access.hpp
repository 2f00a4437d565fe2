#pragma once
// Where the interface's file commands may read and write: the folders its sources name (the
// running recording's folder, stored meetings' folders, the models folders), folders allowed
// explicitly, and files the person picked in a dialog. Nothing else, not the program's own data
// nor the rest of the recordings folder: a path from a page is never trusted as it stands. The
// composition root makes one and registers it with the App. Thread-safe.
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "support/result.hpp"

namespace vl::app {

class FileAccess {
 public:
  // Folders looked up on every check, so that they follow the settings without being told. Given
  // the resolved path being checked, a source may leave out folders that cannot hold it.
  using RootSource = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& target)>;

  FileAccess() = default;

  // Allows everything below `folder`.
  void allow_folder(const std::filesystem::path& folder);
  // Allows one file (a path the person picked in a save or open dialog, or an audio file they
  // named for an import).
  void allow_file(const std::filesystem::path& file);
  // Whether `file` is one allowed with allow_file.
  bool chosen(const std::filesystem::path& file) const;
  // Adds folders that are looked up on every check; set up before the first check.
  void add_root_source(RootSource source);

  // The absolute form of `path` (relative paths are taken from the working folder, links are
  // resolved) when it lies strictly inside an allowed folder or is an allowed file; else
  // "Access to <path> is not allowed".
  Result<std::filesystem::path> check(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> roots(const std::filesystem::path& target) const;

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> files_;
  std::vector<RootSource> sources_;
};

}  // namespace vl::app
