#pragma once
// Where the interface's file commands may read and write: its roots. A root is a meeting folder the
// library records the program made (recorder, import, link import), the running recording's
// folder, or a folder or file the person picked in a dialog. Nothing else: not a models folder
// (only downloads write there), not a file named for an import (the import alone may read it),
// not a folder that merely holds a metadata.json, not the program's own data nor the rest of the
// recordings folder. A path from a page is matched to a root as written and then opened beneath
// the root's descriptor (support/beneath.hpp), never through a link. The composition root makes
// one and registers it with the App. Thread-safe.
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "support/beneath.hpp"
#include "support/result.hpp"

namespace vl::app {

// A path admitted beneath one root.
struct Admitted {
  std::filesystem::path root;      // the folder to open as named
  std::filesystem::path relative;  // the rest, to open beneath it
  bool chosen = false;             // a file the person picked itself (its root is its folder)
  bool made = false;               // a folder the program made: never entered through a link
};

class FileAccess {
 public:
  // Folders looked up on every check, so that they follow the library and the settings without
  // being told. Given the absolute path being checked, a source may leave out folders that cannot
  // hold it.
  using RootSource = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& target)>;

  FileAccess() = default;

  // Allows everything below `folder`.
  void allow_folder(const std::filesystem::path& folder);
  // Allows one file (a path the person picked in a save or open dialog, or an audio file they
  // named for an import).
  void allow_file(const std::filesystem::path& file);
  // Whether `file` is one allowed with allow_file.
  bool chosen(const std::filesystem::path& file) const;
  // Lets the import read one file a page named for it (it passed the audio check). The file
  // becomes no root: the file commands neither read nor write it.
  void allow_import(const std::filesystem::path& file);
  // The file an import may read: one allowed with allow_import, or one check() admits.
  Result<std::filesystem::path> check_import(const std::filesystem::path& path) const;
  // Adds folders that are looked up on every check; set up before the first check. With `made`
  // they are folders the program made itself, which are never links: one that is a link now
  // (swapped in since) opens nothing.
  void add_root_source(RootSource source, bool made = false);

  // The root `path` lies strictly inside (compared as written, relative paths from the working
  // folder, "." and ".." folded) and the rest of it; or the allowed file itself. Else
  // "Access to <path> is not allowed". Links are not looked at here: opening beneath the root
  // refuses them.
  Result<Admitted> admit(const std::filesystem::path& path) const;
  // `folder` when it is a root folder itself (relative then empty) or lies inside one; files the
  // person picked are no folders.
  Result<Admitted> admit_folder(const std::filesystem::path& folder) const;
  // Opens what admit_folder admits, beneath its root without following a link; else the refusal.
  Result<std::filesystem::path> open_folder(const std::filesystem::path& folder) const;
  // Opens the admitted file for reading beneath its root (fs::open_beneath; a file the person
  // picked may have other names). Errors carry open_beneath's codes.
  Result<fs::Fd> open_for_reading(const std::filesystem::path& path) const;
  // admit's answer as one absolute path (for callers that hand the path on, such as the import).
  Result<std::filesystem::path> check(const std::filesystem::path& path) const;

 private:
  struct Root {
    std::filesystem::path folder;
    bool made = false;
  };
  std::vector<Root> roots(const std::filesystem::path& target) const;

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> imports_;
  std::vector<std::pair<RootSource, bool>> sources_;
};

// Opens an admitted root: a made one by its folder's name without following a link.
Result<fs::Fd> open_root(const Admitted& admitted);

// The refusal of every file command: "Access to <path> is not allowed".
Error access_refused(const std::filesystem::path& path);

}  // namespace vl::app
