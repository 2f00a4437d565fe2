/*
 * Looks after the models folder and answers which models are installed, which are being fetched
 * and which should stop. create() makes sure the folder exists before it hands out a manager. The
 * listing combines the set of active ids with checks on disk. Cancelling rests on two shared
 * signals, one requested id and one stop flag, which cancelled_for() joins into the answer for a
 * single id.
 */
#include "diarization_models/model_manager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "diarization_models/archive_library.hpp"
#include "support/log.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::diarization_engine::model_manager";
constexpr double kMiB = 1'048'576.0;

}  // namespace

DiarizationDownloadProgress DiarizationDownloadProgress::make(std::string model_id, std::string stage,
                                                              std::uint64_t downloaded, std::uint64_t total,
                                                              double speed_mbps) {
  DiarizationDownloadProgress p;
  p.model_id = std::move(model_id);
  p.stage = std::move(stage);
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  p.downloaded_mb = static_cast<double>(downloaded) / kMiB;
  p.total_mb = static_cast<double>(total) / kMiB;
  p.speed_mbps = speed_mbps;
  // A total of 0 means unknown and would divide by zero, so progress then stays 0. Otherwise the
  // cast drops the fraction: 1,572,864 of 2,097,152 bytes gives 75 and 999 of 1,000 gives 99, so
  // 100 appears only once the announced bytes are in. The clamp holds a body longer than announced
  // at 100, within the range of the 8-bit field.
  if (total > 0)
    p.progress = static_cast<std::uint8_t>(
        std::clamp(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0, 0.0, 100.0));
  return p;
}

// ordered_json keeps insertion order, so moving a line here changes the key order of the output.
nlohmann::ordered_json model_info_to_json(const DiarizationModelInfo& info) {
  nlohmann::ordered_json out;
  out["id"] = info.id;
  out["display_name"] = info.display_name;
  out["path"] = info.path.string();
  out["size_mb"] = info.size_mb;
  out["description"] = info.description;
  out["is_default"] = info.is_default;
  out["status"] = status_to_json(info.status);
  return out;
}

DiarizationModelManager::DiarizationModelManager(fs::path models_dir, DiarizationDownloadServers servers)
    : models_dir_(std::move(models_dir)), servers_(std::move(servers)), unpacker_(std::make_shared<ArchiveLibrary>()) {}

Result<std::shared_ptr<DiarizationModelManager>> DiarizationModelManager::create(fs::path models_dir,
                                                                                DiarizationDownloadServers servers) {
  std::error_code ec;
  if (!fs::exists(models_dir, ec)) {
    fs::create_directories(models_dir, ec);
    if (ec)
      return fail("Failed to create diarization models directory " + models_dir.string() + ": " + ec.message());
  }
  log::info(kTarget, "DiarizationModelManager using models directory: {}", models_dir.string());
  return std::make_shared<DiarizationModelManager>(std::move(models_dir), std::move(servers));
}

// The namespace qualifier is needed: inside the class the plain name finds this member, which
// hides the free function that also takes the folder.
fs::path DiarizationModelManager::sortformer_model_path(const std::string& id) const {
  return diarization::sortformer_model_path(models_dir_, id);
}
fs::path DiarizationModelManager::segmentation_model_path(const std::string& id) const {
  return diarization::segmentation_model_path(models_dir_, id);
}
fs::path DiarizationModelManager::embedding_model_path(const std::string& id) const {
  return diarization::embedding_model_path(models_dir_, id);
}

// Goes by the catalogue and the folder, without the set of active downloads that list_models()
// consults.
Result<DiarizationModelStatus> DiarizationModelManager::model_status(const std::string& id) const {
  auto entry = find_catalog_model(id);
  if (!entry) return entry.error();
  return compute_model_status(models_dir_, id);
}

std::vector<DiarizationModelInfo> DiarizationModelManager::list_models() const {
  // The read lock is held over all checks, so a download cannot start or end halfway through.
  return active_downloads_.read([&](const std::set<std::string>& downloading) {
    std::vector<DiarizationModelInfo> out;
    for (const auto& entry : diarization_catalog()) {
      DiarizationModelInfo info;
      info.id = entry.id;
      info.display_name = entry.display_name;
      info.path = models_dir_ / entry.id;
      info.size_mb = entry.size_mb;
      info.description = entry.description;
      info.is_default = entry.is_default;
      // An active id is reported without a check of its files, and its percentage is 0 because the
      // set holds ids only.
      info.status = downloading.count(entry.id) != 0 ? DiarizationModelStatus::downloading(0)
                                                     : compute_model_status(models_dir_, entry.id);
      out.push_back(std::move(info));
    }
    return out;
  });
}

void DiarizationModelManager::request_cancel(const std::string& id) { cancel_request_.set(id); }

std::optional<std::string> DiarizationModelManager::cancel_request() const { return cancel_request_.get(); }

bool DiarizationModelManager::is_downloading(const std::string& id) const {
  return active_downloads_.read([&](const std::set<std::string>& ids) { return ids.count(id) != 0; });
}

void DiarizationModelManager::stop_downloads() { stopping_ = true; }

bool DiarizationModelManager::cancelled_for(const std::string& id) const {
  // The stop flag holds for every id, whatever the current request names.
  if (stopping_) return true;
  return cancel_request_.read([&](const std::optional<std::string>& request) { return request && *request == id; });
}

}  // namespace vl::diarization
