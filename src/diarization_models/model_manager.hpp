#pragma once
// DiarizationModelManager: owns the diarization models folder and the bookkeeping of running
// downloads. Every member is safe from any thread; the blocking ones (status, listing, download)
// belong on the model executor, never on the threads that answer commands.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diarization_models/archive.hpp"
#include "diarization_models/catalog.hpp"
#include "diarization_models/download_progress.hpp"
#include "diarization_models/model_status.hpp"
#include "runtime/locked.hpp"
#include "support/result.hpp"

namespace vl::diarization {

// One catalogue entry as the interface lists it.
struct DiarizationModelInfo {
  std::string id;
  std::string display_name;
  std::filesystem::path path;  // the model's folder, whether or not it exists
  std::uint32_t size_mb = 0;
  std::string description;
  bool is_default = false;
  DiarizationModelStatus status;
};
// Keys "id", "display_name", "path", "size_mb", "description", "is_default", "status" in that order.
nlohmann::ordered_json model_info_to_json(const DiarizationModelInfo& info);

class DiarizationModelManager {
 public:
  // Creates `models_dir` with its parents when missing; fails with
  // "Failed to create diarization models directory <dir>: <error>". No model file is looked at.
  static Result<std::shared_ptr<DiarizationModelManager>> create(
      std::filesystem::path models_dir, DiarizationDownloadServers servers = default_download_servers());

  const std::filesystem::path& models_dir() const { return models_dir_; }
  std::filesystem::path sortformer_model_path(const std::string& id) const;
  std::filesystem::path segmentation_model_path(const std::string& id) const;
  std::filesystem::path embedding_model_path(const std::string& id) const;

  // The status of a catalogue model, or the catalogue's "not in catalog" error. Blocking.
  Result<DiarizationModelStatus> model_status(const std::string& id) const;
  // All six entries in catalogue order; a model being downloaded is Downloading at 0 %. Blocking.
  std::vector<DiarizationModelInfo> list_models() const;

  // Fetches every file of a catalogue model and installs it. New files are complete and checked
  // before they replace the installed ones, so an installed model stays usable until then and
  // survives a failed or cancelled download. Refuses a second download of the same id
  // ("Download already in progress for diarization model: <id>"). Blocking; `progress` is called
  // on the calling thread.
  Status download_model(const std::string& id, DiarizationProgressCallback progress);

  // Asks the running download of `id` to stop at its next chunk (one request at a time: a later
  // call replaces it, and any download that starts clears it).
  void request_cancel(const std::string& id);
  // The id of the current cancel request, if any.
  std::optional<std::string> cancel_request() const;
  bool is_downloading(const std::string& id) const;

  // Ends every running download as cancelled, also one waiting for data, and refuses new ones;
  // the exit path calls it before it joins the model executor.
  void stop_downloads();

  DiarizationModelManager(std::filesystem::path models_dir, DiarizationDownloadServers servers);

 private:
  struct Transfer;
  Status run_download(const DiarizationCatalogEntry& entry, const DiarizationProgressCallback& progress);
  Status download_sortformer(const DiarizationCatalogEntry& entry, const DiarizationProgressCallback& progress);
  Status download_pyannote(const DiarizationCatalogEntry& entry, const DiarizationProgressCallback& progress);
  Status download_file(const std::string& id, const std::string& stage, const std::string& url,
                       const std::filesystem::path& dest, const DiarizationProgressCallback& progress);
  bool cancelled_for(const std::string& id) const;

  const std::filesystem::path models_dir_;
  const DiarizationDownloadServers servers_;
  // The module that unpacks the pipelines' archives, loaded on the first download that needs it.
  const std::shared_ptr<ArchiveUnpacker> unpacker_;
  rt::Locked<std::optional<std::string>> cancel_request_;
  rt::Locked<std::set<std::string>> active_downloads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace vl::diarization
