#pragma once
// The built-in models directory and what is known of it: the records of the last scan, the
// downloads under way (one per model) and their cancellation. Every operation is blocking and
// safe from any thread; run the scan and the download off the threads that answer commands.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "builtin_models/catalogue.hpp"
#include "builtin_models/model_info.hpp"
#include "parakeet_engine/download_progress.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/locked.hpp"
#include "support/result.hpp"

namespace vl::builtin_models {

// How downloads reach their sources; tests shorten the waits and point the hosts at loopback.
struct ModelManagerOptions {
  BuiltinModelServers servers = default_builtin_model_servers();
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{3'600'000};
  std::chrono::milliseconds stall_timeout{30'000};  // a source is given up after this silence
};

// The failure text of a download stopped on the user's request begins with this.
inline constexpr const char* kCancelledPrefix = "CANCELLED:";
inline constexpr const char* kCancelledText = "CANCELLED: Download cancelled by user";

class ModelManager {
 public:
  // A manager for `dir` (not created, not scanned: see initialize()). Without a directory the
  // per-user data folder's "vantiro log/models/summary" is used; fails with "Could not find
  // system data directory" when there is none.
  static Result<std::shared_ptr<ModelManager>> create(const std::optional<std::filesystem::path>& dir,
                                                      ModelManagerOptions options = {});
  ModelManager(std::filesystem::path dir, ModelManagerOptions options);

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Creates the directory with its parents when missing (failing with the system's text), then
  // scans it.
  Status initialize();

  // Rereads the directory and replaces the records whole: one per catalogue model (by the
  // file's size and first four bytes) and one available "orphan:<file>" record per other
  // ".gguf" entry. A running download keeps its record. Cannot fail; scans run one at a time.
  void scan();

  // Catalogue models in catalogue order (legacy ones only when not not_downloaded), then the
  // orphans by name.
  std::vector<BuiltinModelInfo> list_models() const;
  std::optional<BuiltinModelInfo> get_model_info(const std::string& name) const;

  // Brings the model's file into the directory: into "<file>.part", continued only when the
  // same server vouches for it with a validator, from each source in turn, checked for its full
  // length and its first bytes, then renamed into place. Refuses a second download of the same
  // model ("Download already in progress"). `progress` is called on this thread, never under a
  // lock of the manager. Blocks for the whole transfer.
  Status download_model(const std::string& name, DownloadProgressCallback progress = {});

  // Asks the running download of `name` to stop; it then ends with kCancelledText and keeps its
  // partial file. Returns whether a download of that model was running (the command answers
  // null either way and says it through the download event).
  bool cancel_download(const std::string& name);
  // Cancels every running download.
  void cancel_all_downloads();
  bool is_downloading(const std::string& name) const;

  // Removes a catalogue model's file (and its partial download) or an orphaned file
  // ("orphan:<file>"). Refuses while that model downloads.
  Status delete_model(const std::string& name);

 private:
  struct Transfer;
  void set_status(const std::string& name, const BuiltinModelStatus& status,
                  const std::optional<std::filesystem::path>& path = std::nullopt);
  void end_download(const std::string& name);
  Status run_download(Transfer& transfer);

  std::filesystem::path models_dir_;
  ModelManagerOptions options_;
  rt::Locked<ModelTable> models_;
  // Lock order: active_downloads_ before models_.
  rt::Locked<std::map<std::string, rt::CancelToken>> active_downloads_;
  std::mutex scan_mutex_;
};

}  // namespace vl::builtin_models
