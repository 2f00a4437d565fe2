/*
 * Works out what state each model in the folder is in and keeps the last scan as a table for
 * lookups and deletion. discover_models builds the table from catalogue_status and from the other
 * .bin files; set_status then changes single entries between scans. Deletion goes by the table
 * entry and does not judge the file again, so a model must have been listed by a scan first. Disk
 * access happens outside the table's write lock.
 */
#include "whisper_engine/model_store.hpp"

#include <set>
#include <system_error>

#include "support/log.hpp"
#include "whisper_engine/engine_internal.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBytesPerMiB = 1048576;

}  // namespace

ModelStore::ModelStore(fs::path models_dir) : models_dir_(std::move(models_dir)) {}
ModelStore::~ModelStore() = default;

SpeechModelStatus ModelStore::catalogue_status(const CatalogueModel& row, bool consider_downloads) {
  const fs::path path = models_dir_ / row.file_name;
  const std::string name(row.name);
  // For tiny, 90 % of 74 truncates to 66, so the minimum is 66 MiB or 69206016 bytes.
  const std::uint64_t min_bytes = row.minimum_mb() * kBytesPerMiB;
  // A download writes beside the model and renames at the end, so while one runs its percentage
  // is the truth for a model that is not complete on disk.
  auto running_download = [&]() -> std::optional<SpeechModelStatus> {
    // Passing false lets a caller see past a running download to what is on disk.
    if (!consider_downloads) return std::nullopt;
    return active_downloads_.read([&](const auto& set) -> std::optional<SpeechModelStatus> {
      auto it = set.find(name);
      if (it == set.end()) return std::nullopt;
      return SpeechModelStatus::downloading(it->second->progress.load());
    });
  };

  std::error_code ec;
  // A file that cannot be queried is treated like an absent one: a running download decides, else
  // Missing.
  if (!fs::exists(path, ec) || ec) return running_download().value_or(SpeechModelStatus::missing());
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return running_download().value_or(SpeechModelStatus::missing());
  const std::uint64_t mib = size / kBytesPerMiB;
  // The size is compared in whole MiB, and a file that is too short is never opened for the header
  // check.
  if (size >= 2 * kBytesPerMiB && mib >= row.minimum_mb()) {
    if (validate_model_file(path)) return SpeechModelStatus::available();
    log::warn(kEngineTarget, "Model file {} has correct size but appears corrupted (failed validation)", row.file_name);
    return SpeechModelStatus::corrupted(size, min_bytes);
  }
  // Less than 1 MiB counts as no file, so delete_corrupted_model will refuse such a remnant as
  // Missing.
  if (mib == 0) return running_download().value_or(SpeechModelStatus::missing());
  if (auto entry = model_entry(name); entry && entry->status.kind == SpeechModelStatus::Kind::Downloading) {
    log::debug(kEngineTarget, "Model {} appears to be downloading ({} MB so far, {}% complete)", row.file_name, mib,
               entry->status.progress);
    return entry->status;
  }
  log::warn(kEngineTarget, "Model file {} exists but is corrupted ({} MB, expected ~{} MB)", row.file_name, mib,
            row.size_mb);
  // Carries the actual and the least expected size, which the deletion log reports later.
  return SpeechModelStatus::corrupted(size, min_bytes);
}

std::optional<WhisperModelInfo> ModelStore::model_entry(const std::string& name) const {
  return available_models_.read([&](const auto& table) -> std::optional<WhisperModelInfo> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

// `f` must not call set_status or discover_models: both need the write lock and would wait for the
// read lock held here.
Status ModelStore::with_entry(const std::string& name, const std::function<Status(const WhisperModelInfo*)>& f) const {
  return available_models_.read([&](const auto& table) {
    auto it = table.find(name);
    return f(it == table.end() ? nullptr : &it->second);
  });
}

Result<std::vector<WhisperModelInfo>> ModelStore::discover_models() {
  std::vector<WhisperModelInfo> list;
  std::set<std::string> known;
  for (const auto& row : WHISPER_MODEL_CATALOGUE) {
    // Remembered so that the folder walk below does not list catalogue files a second time as
    // custom models.
    known.insert(std::string(row.file_name));
    list.push_back(catalogue_record(row, models_dir_, catalogue_status(row, true)));
  }
  std::error_code ec;
  // A folder that does not exist is no error; the list then holds just the catalogue rows.
  if (fs::exists(models_dir_, ec)) {
    fs::directory_iterator it(models_dir_, ec), end;
    // The error_code overload does not throw. A failure midway ends the walk and keeps what was
    // found so far.
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code kind_ec;
      if (!fs::is_regular_file(entry.path(), kind_ec) || kind_ec) continue;
      const std::string file_name = path_text(entry.path().filename());
      const auto dot = file_name.rfind('.');
      // The last dot decides: "a.bin.part" has the extension "part" and is passed over, as is a
      // file called just ".bin". The match is case-sensitive.
      if (dot == std::string::npos || dot == 0 || file_name.substr(dot + 1) != "bin") continue;
      if (known.count(file_name)) continue;
      std::error_code size_ec;
      const std::uint64_t size = fs::file_size(entry.path(), size_ec);
      if (size_ec) continue;
      const auto mib = static_cast<std::uint32_t>(size / kBytesPerMiB);
      // Drops the four characters of ".bin", then the prefix: "ggml-custom.bin" becomes "custom",
      // and "custom.bin" gives the same name.
      std::string name = file_name.substr(0, file_name.size() - 4);
      if (name.size() >= 5 && name.rfind("ggml-", 0) == 0) name = name.substr(5);
      // Corrupted until shown otherwise: the file needs at least 2 MiB and an accepted magic to
      // become Available.
      auto status = SpeechModelStatus::corrupted(size, kBytesPerMiB);
      if (mib >= 2) {
        if (validate_model_file(entry.path())) status = SpeechModelStatus::available();
        else log::warn(kEngineTarget, "Custom model file {} appears corrupted (failed validation)", file_name);
      }
      log::info(kEngineTarget, "Discovered custom model: {}", name);
      list.push_back(WhisperModelInfo{name, entry.path(), mib, "Unknown", "Unknown", std::move(status),
                                      "Custom model: " + file_name});
    }
  }
  // Done after the scan because catalogue_status reads this table through model_entry and must not
  // do so under the write lock. Clearing and filling in one write keeps readers from seeing a
  // half-built table.
  available_models_.write([&](auto& table) {
    table.clear();
    for (const auto& m : list) table.insert_or_assign(m.name, m);
  });
  return list;
}

void ModelStore::set_status(const std::string& name, SpeechModelStatus status, const fs::path* path) {
  available_models_.write([&](auto& table) {
    auto it = table.find(name);
    // An unknown name is ignored, so a status change never adds an entry.
    if (it == table.end()) return;
    it->second.status = std::move(status);
    if (path) it->second.path = *path;
  });
}

SpeechModelStatus ModelStore::status_on_disk(const std::string& name, bool consider_downloads) {
  const auto* row = find_catalogue_model(name);
  // Custom models have no catalogue row and so come back as Missing here, even when their file
  // exists.
  if (!row) return SpeechModelStatus::missing();
  return catalogue_status(*row, consider_downloads);
}

Result<std::string> ModelStore::delete_corrupted_model(const std::string& name) {
  log::info(kEngineTarget, "Attempting to delete model: {}", name);
  // Works on a copy, so no lock is held while the file is removed.
  auto entry = model_entry(name);
  if (!entry) return fail(fmt::format("Model '{}' not found", name));
  const std::string status_text = entry->status.log_form();
  log::info(kEngineTarget, "Model '{}' has status: {}", name, status_text);
  std::string confirmation;
  bool corrupted = false;
  switch (entry->status.kind) {
    case SpeechModelStatus::Kind::Available:
      log::info(kEngineTarget, "Deleting available model '{}' (for cleanup)", name);
      confirmation = fmt::format("Successfully deleted model '{}'", name);
      break;
    case SpeechModelStatus::Kind::Corrupted:
      log::info(kEngineTarget, "Deleting corrupted model '{}' (file size: {} bytes, expected min: {} bytes)", name,
                entry->status.file_size, entry->status.expected_min_size);
      confirmation = fmt::format("Successfully deleted corrupted model '{}'", name);
      corrupted = true;
      break;
    // Covers Missing and Downloading, so a model listed as downloading is not deleted.
    default:
      return fail(fmt::format("Can only delete corrupted or available models. Model '{}' has status: {}", name,
                              status_text));
  }
  std::error_code ec;
  // A file that is already gone is not a failure: the entry is still marked Missing and the
  // confirmation returned.
  if (!fs::exists(entry->path, ec)) {
    log::warn(kEngineTarget, "File '{}' does not exist, nothing to delete", path_text(entry->path));
  } else {
    fs::remove(entry->path, ec);
    // Returning before set_status leaves the entry as it was, so the deletion can be tried again.
    if (ec) return fail(fmt::format("Failed to delete file '{}': {}", path_text(entry->path), ec.message()));
    if (corrupted) log::info(kEngineTarget, "Successfully deleted corrupted file: {}", path_text(entry->path));
    else log::info(kEngineTarget, "Successfully deleted available model file: {}", path_text(entry->path));
  }
  set_status(name, SpeechModelStatus::missing());
  return confirmation;
}

}  // namespace vl::whisper_engine
