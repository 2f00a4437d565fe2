#pragma once
// Where the interface's file commands may read and write: inside the application data folder,
// the default recordings folder, the folders its sources name (the recordings folder of the
// preferences, meeting folders, the models folders), folders allowed explicitly, and files the user
// picked in a dialog. A path from a page is never trusted as it stands. The composition root makes
// one and registers it with the App. Thread-safe.
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "support/result.hpp"

namespace vl::app {

class FileAccess {
 public:
  // Folders looked up on every check, so that they follow the settings without being told.
  using RootSource = std::function<std::vector<std::filesystem::path>()>;

  // With `default_folders`, the application data folder and the default recordings folder are
  // always allowed (looked up on every check, so environment changes are seen).
  explicit FileAccess(bool default_folders = true);

  // Allows everything below `folder` (a recordings folder chosen by the user).
  void allow_folder(const std::filesystem::path& folder);
  // Allows one file (a path the user picked in a save or open dialog).
  void allow_file(const std::filesystem::path& file);
  // Adds folders that are looked up on every check; set up before the first check.
  void add_root_source(RootSource source);

  // The absolute form of `path` (relative paths are taken from the working folder, links are
  // resolved) when it lies strictly inside an allowed folder or is an allowed file; else
  // "Access to <path> is not allowed".
  Result<std::filesystem::path> check(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> roots() const;

  bool default_folders_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> files_;
  std::vector<RootSource> sources_;
};

// The default recordings folder: vantiro-log-recordings in the music folder, else the documents
// folder.
Result<std::filesystem::path> default_recordings_folder();

}  // namespace vl::app
