#pragma once
// Key-value JSON store files: one in-memory store per file, shared by everyone who opens the same
// path through the program's StoreFiles; operations are serialised; every save goes through a
// temporary file and a rename.
// A file that exists but is not a JSON object is left untouched: open() fails and nothing is written.
// A 0-byte file (what an interrupted plain write leaves) counts as an empty store.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl {

class StoreFile {
 public:
  // A copy of the value under `key`, or nothing.
  std::optional<nlohmann::json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  // A copy of the whole store (a JSON object).
  nlohmann::json snapshot() const;
  // Sets the value in memory only; call save() to persist.
  void set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);
  void clear();
  // Writes the whole store (pretty-printed) atomically.
  Status save();
  // Re-reads the file, dropping unsaved changes.
  Status reload();

  const std::filesystem::path& path() const { return path_; }

  explicit StoreFile(std::filesystem::path path);
  ~StoreFile();

 private:
  Status load_locked();
  Status save_locked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::unique_ptr<nlohmann::json> data_;
};

// The open store files of one program, by canonical path. The assembly builds one and registers
// it with the App. Safe from any thread.
class StoreFiles {
 public:
  // The store for `path` (created empty in memory when the file does not exist; the folder is
  // created on the first save). The same path yields the same instance while anyone holds it;
  // after that the next open reads the file again.
  Result<std::shared_ptr<StoreFile>> open(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<StoreFile>> stores_;
};

// What a caller answers when the App has no StoreFiles.
inline constexpr const char* kNoStoreFiles = "Store files are not available in this build";

}  // namespace vl
