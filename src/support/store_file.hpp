#pragma once
// Key-value JSON store files: one in-memory store per file, shared by everyone who opens the same
// path through the program's StoreFiles; operations are serialised; every save goes through a
// temporary file and a rename.
// A file that exists but is not a JSON object is damaged: the first open moves it aside as
// "<name>.damaged-<time>", reports it, and starts from an empty store, so its feature goes on with
// its defaults and can save again. So are a 0-byte file (what an interrupted plain write leaves:
// the settings it held are lost) and a folder in the file's place.
#include <nlohmann/json_fwd.hpp>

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
  // such as json::decode<T>).
  // A value it refuses has the wrong shape: the file as it stands is copied aside as
  // "<name>.damaged-<time>" and reported, the key is removed and the store saved; the answer is
  // then nothing, as for a missing key.
  template <class T, class Decode>
  std::optional<T> read(const std::string& key, Decode&& decode) {
    std::optional<T> out;
    read_value(key, [&](const nlohmann::json& value) -> Status {
      Result<T> decoded = decode(value);
      if (!decoded) return fail(decoded.error_text());
      out = std::move(decoded).value();
      return ok();
    });
    return out;
  }
  // True when the value under `key` was refused by a read() during this run and set aside, and
  // nothing has been set or removed under `key` since (also across reopenings of the file).
  bool set_aside(const std::string& key) const;
  // A copy of the whole store (a JSON object).
  nlohmann::json snapshot() const;
  // Sets the value in memory only; call save() to persist.
  void set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);
  void clear();
  // Writes the whole store (pretty-printed) atomically.
  Status save();
  // Re-reads the file, dropping unsaved changes. A damaged file is set aside and reported, and
  // the store keeps what it held (the refusal says where the file went).
  Status reload();

  const std::filesystem::path& path() const { return path_; }

  // The keys whose values were set aside, kept by StoreFiles for the program's run.
  struct SetAsideKeys {
    std::mutex mutex;
    std::set<std::string> keys;
  };

  // `damaged`: where files set aside are reported; none only logs them.
  explicit StoreFile(std::filesystem::path path, std::shared_ptr<DamagedFiles> damaged = nullptr,
                     std::shared_ptr<SetAsideKeys> set_aside_keys = nullptr);
  ~StoreFile();

 private:
  friend class StoreFiles;
  // With `empty_when_damaged` (the first read) a damaged file leaves an empty store behind.
  Status load_locked(bool empty_when_damaged);
  Status save_locked();
  void drop_damaged(const std::string& key, const nlohmann::json& seen, const std::string& reason);
  // Hands the value under `key` to `decode`; a value it refuses is dropped as damaged.
  void read_value(const std::string& key, const std::function<Status(const nlohmann::json&)>& decode);

  std::filesystem::path path_;
  std::shared_ptr<DamagedFiles> damaged_;
  std::shared_ptr<SetAsideKeys> set_aside_keys_;
  // The copy of the file made for a value of the wrong shape: one copy holds it as it was.
  std::optional<std::filesystem::path> copied_as_;
  mutable std::mutex mutex_;
  std::unique_ptr<nlohmann::json> data_;
};

// The open store files of one program, by canonical path. The assembly builds one and registers
// it with the App. Safe from any thread.
class StoreFiles {
 public:
  // `damaged`: where the stores report the files they set aside.
  explicit StoreFiles(std::shared_ptr<DamagedFiles> damaged = nullptr) : damaged_(std::move(damaged)) {}

  // The store for `path` (created empty in memory when the file does not exist; the folder is
  // created on the first save). The same path yields the same instance while anyone holds it;
  // after that the next open reads the file again.
  Result<std::shared_ptr<StoreFile>> open(const std::filesystem::path& path);

 private:
  std::shared_ptr<DamagedFiles> damaged_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<StoreFile>> stores_;
  std::map<std::filesystem::path, std::shared_ptr<StoreFile::SetAsideKeys>> set_aside_;
};

// What a caller answers when the App has no StoreFiles.
inline constexpr const char* kNoStoreFiles = "Store files are not available in this build";

}  // namespace vl
