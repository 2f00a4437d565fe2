#pragma once
// The Whisper models of one folder: the model table of the last scan with each model's status,
// the downloads into the folder, and deletion. Safe from any thread; the table and the running
// downloads each have a lock of their own, taken in that order.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/locked.hpp"
#include "support/result.hpp"
#include "whisper_engine/model_catalogue.hpp"

namespace vl::whisper_engine {

// Whole download percentage, called on the download's thread.
using DownloadProgressCallback = std::function<void(std::uint8_t percent)>;

class ModelStore {
 public:
  // Creates no folder and reads no file.
  explicit ModelStore(std::filesystem::path models_dir);
  ~ModelStore();
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Lists the twelve catalogue models then the other .bin files of the folder, each with its
  // status, and replaces the model table with that list. Never fails.
  Result<std::vector<WhisperModelInfo>> discover_models();
  // A copy of the model table's entry.
  std::optional<WhisperModelInfo> model_entry(const std::string& name) const;
  // Runs `f` on the table's entry (null when the last scan did not list it) with the table's read
  // lock held, so a scan waits until `f` returns.
  Status with_entry(const std::string& name, const std::function<Status(const WhisperModelInfo*)>& f) const;

  // Downloads a catalogue model into "ggml-<name>.bin" through "<file>.part"; a complete file
  // already there is replaced only by a complete download. Blocks until it ends.
  Status download_model(const std::string& name, DownloadProgressCallback on_progress);
  // Asks the running download of `name` to stop and waits 100 ms; never removes a complete file.
  void cancel_download(const std::string& name);

  // Removes the file of an Available or Corrupted model and marks it Missing.
  Result<std::string> delete_corrupted_model(const std::string& name);

 private:
  struct Download;
  // `consider_downloads`: a model whose download runs keeps its Downloading percentage.
  SpeechModelStatus catalogue_status(const CatalogueModel& row, bool consider_downloads);
  SpeechModelStatus status_on_disk(const std::string& name, bool consider_downloads);
  void set_status(const std::string& name, SpeechModelStatus status, const std::filesystem::path* path = nullptr);

  const std::filesystem::path models_dir_;
  rt::Locked<std::map<std::string, WhisperModelInfo>> available_models_;
  rt::Locked<std::map<std::string, std::shared_ptr<Download>>> active_downloads_;
};

// Base address of the model downloads; VANTIRO_WHISPER_MODEL_URL overrides it (tests).
std::string model_download_url(const std::string& name);

}  // namespace vl::whisper_engine
