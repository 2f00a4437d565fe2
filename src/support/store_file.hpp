#pragma once
// Key-value JSON store files: one in-memory store per file, shared by everyone who opens the same
// path through the program's StoreFiles; operations are serialised; every save goes through a
// temporary file and a rename.
// A store file is read from its folder without following a link. What would hang or block the
// program in its place (a link of any kind, a folder, a FIFO, device or socket, a file with a
// second name, or one past kStoreFileMaxBytes) is set aside by its own name as
// "<name>.damaged-<time>", reported, and the store starts empty.
// A regular file whose text is no JSON object (also 0 bytes) is left as it is: its store opens
// empty and says why through unreadable(), and every read answers that reason. A value its
// reader refuses stays too, in memory and in the file. The first save that replaces such a file
// or value keeps a copy of the file as "<name>.damaged-<time>" first, so nothing is lost.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "support/damaged_files.hpp"
#include "support/result.hpp"

namespace vl {

class StoreFile {
 public:
  // A copy of the value under `key`, or nothing.
  std::optional<nlohmann::json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  // The value under `key` as `decode` reads it (a callable answering Result<T> for a JSON value,
  // such as json::decode<T>): nothing when the key is absent; the reader's refusal, or the reason
  // the file's text could not be read, when it cannot be read. An unreadable value is left as it
  // is and marked, so that the save that replaces or removes it copies the file aside first.
  template <class T, class Decode>
  Result<std::optional<T>> read_checked(const std::string& key, Decode&& decode) {
    std::optional<T> out;
    auto read = read_value(key, [&](const nlohmann::json& value) -> Status {
      Result<T> decoded = decode(value);
      if (!decoded) return fail(decoded.error_text());
      out = std::move(decoded).value();
      return ok();
    });
    if (!read) return read.error();
    return out;
  }
  // As read_checked, an unreadable value answered as missing.
  template <class T, class Decode>
  std::optional<T> read(const std::string& key, Decode&& decode) {
    auto read = read_checked<T>(key, std::forward<Decode>(decode));
    return read ? std::move(read).value() : std::nullopt;
  }
  // Why the file's text could not be read, while no save has replaced it.
  std::optional<std::string> unreadable() const;
  // A copy of the whole store (a JSON object).
  nlohmann::json snapshot() const;
  // Sets the value in memory only; call save() to persist.
  void set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);
  void clear();
  // Writes the whole store (pretty-printed) atomically; see the top of this file for what is
  // copied aside first. A copy that cannot be made refuses the save.
  Status save();
  // Re-reads the file, dropping unsaved changes. A file set aside leaves the store empty; a file
  // whose text cannot be read is refused with the reason, and the store keeps what it held.
  Status reload();

  const std::filesystem::path& path() const { return path_; }

  // What a file's readers found unreadable, kept by StoreFiles for the program's run (across
  // reopenings of the file): the keys whose values were refused and are still as they were, and
  // whether one of them has been replaced in memory since the file was last written.
  struct Unreadable {
    std::mutex mutex;
    std::set<std::string> keys;
    std::string reasons;  // the first refusal, for the report of the copy
    bool replaced = false;
  };

  // `damaged`: where files set aside are reported; none only logs them.
  explicit StoreFile(std::filesystem::path path, std::shared_ptr<DamagedFiles> damaged = nullptr,
                     std::shared_ptr<Unreadable> unreadable = nullptr, std::uintmax_t max_bytes = kStoreFileMaxBytes);
  ~StoreFile();

 private:
  friend class StoreFiles;
  Status load_locked(bool keep_memory);
  Status save_locked();
  // Hands the value under `key` to `decode`; a refusal marks the key.
  Status read_value(const std::string& key, const std::function<Status(const nlohmann::json&)>& decode);
  // The key leaves the unreadable ones: a save must copy the file first.
  void replacing_locked(const std::string& key);

  std::filesystem::path path_;
  std::shared_ptr<DamagedFiles> damaged_;
  std::shared_ptr<Unreadable> unreadable_keys_;
  std::uintmax_t max_bytes_;
  std::optional<std::string> unreadable_file_;
  mutable std::mutex mutex_;
  std::unique_ptr<nlohmann::json> data_;
};

// The open store files of one program, by absolute path (spelled out, never resolved through a
// link). The assembly builds one and registers it with the App. Safe from any thread.
class StoreFiles {
 public:
  // `damaged`: where the stores report the files they set aside.
  explicit StoreFiles(std::shared_ptr<DamagedFiles> damaged = nullptr) : damaged_(std::move(damaged)) {}

  // The store for `path` (created empty in memory when the file does not exist; the folder is
  // created on the first save). The same path yields the same instance while anyone holds it;
  // after that the next open reads the file again. `max_bytes`: the file's bound, on its first
  // open.
  Result<std::shared_ptr<StoreFile>> open(const std::filesystem::path& path,
                                          std::uintmax_t max_bytes = kStoreFileMaxBytes);

 private:
  std::shared_ptr<DamagedFiles> damaged_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<StoreFile>> stores_;
  std::map<std::filesystem::path, std::shared_ptr<StoreFile::Unreadable>> unreadable_;
};

// What a caller answers when the App has no StoreFiles.
inline constexpr const char* kNoStoreFiles = "Store files are not available in this build";

}  // namespace vl
