/*
 * Keeps a table of model records in step with the files of one directory, and answers listing,
 * status, cancel and delete requests. scan() builds a fresh table from the disk without holding
 * the lock of the old one, then swaps it in, so readers see the previous records until the end.
 * Until initialize() or scan() has run, the table is empty and set_status changes nothing. A name
 * in the map of cancel tokens marks its model as downloading, which makes scan() keep its record
 * and delete_model refuse it.
 */
#include "builtin_models/model_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <set>
#include <system_error>

#include "builtin_models/model_file.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::builtin_models {
namespace {

namespace fs = std::filesystem;
using Kind = BuiltinModelStatus::Kind;
constexpr const char* kTarget = "app_lib::summary::summary_engine::model_manager";

// "4.5s", "12.0031ms", "850ns": the largest unit with at least one whole unit.
std::string elapsed_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<double>(d.count());
  const auto shown = [](double value, const char* unit) {
    // Six decimals, then trailing zeros go: 4.5 s is "4.500000" and ends as "4.5s". The point
    // stops the trimming, so 850 keeps its own zero: "850.000000", "850.", "850".
    std::string number = fmt::format("{:.6f}", value);
    while (!number.empty() && number.back() == '0') number.pop_back();
    if (!number.empty() && number.back() == '.') number.pop_back();
    return number + unit;
  };
  if (ns >= 1e9) return shown(ns / 1e9, "s");
  if (ns >= 1e6) return shown(ns / 1e6, "ms");
  if (ns >= 1e3) return shown(ns / 1e3, "\u00b5s");
  return shown(ns, "ns");
}

// The entry's name as text, invalid sequences replaced by U+FFFD.
std::string display_text(const fs::path& name) {
  const std::string& raw = name.native();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // lone continuation byte (0x80 to 0xBF).
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(raw[i + k]) >> 6) == 0x2;
    // 0xC0 and 0xC1 would start an overlong form of an ASCII character, which UTF-8 forbids.
    if (valid && len == 2 && c < 0xC2) valid = false;
    if (valid) {
      out.append(raw, i, len);
      i += len;
    } else {
      // U+FFFD in UTF-8. Moving on by one byte lets the next valid character be read: "a", 0xFF,
      // "b" keeps both letters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Filled by position, so the order must follow the fields of BuiltinModelInfo. size_mb is the
// catalogue's figure, not the size found on disk.
BuiltinModelInfo catalogue_record(const BuiltinModelDef& def, const fs::path& dir, BuiltinModelStatus status) {
  return {def.name, def.display_name, std::move(status), dir / def.gguf_file, def.size_mb, def.context_size,
          def.description, def.gguf_file};
}

// A bare "<name>.gguf": no separators, no "..", no drive prefix.
bool is_bare_gguf_name(const std::string& file) {
  if (file.size() < 5 || !ends_with(file, ".gguf")) return false;
  // The name is joined to the models directory later, and joining an absolute path replaces the
  // directory instead of extending it.
  if (file.find('/') != std::string::npos || file.find('\\') != std::string::npos) return false;
  if (file.find("..") != std::string::npos) return false;
  if (file.size() >= 2 && std::isalpha(static_cast<unsigned char>(file[0])) != 0 && file[1] == ':') return false;
  return true;
}

}  // namespace

Result<std::shared_ptr<ModelManager>> ModelManager::create(const std::optional<fs::path>& dir,
                                                           ModelManagerOptions options) {
  fs::path models_dir;
  if (dir) {
    models_dir = *dir;
  } else {
    log::warn(kTarget, "ModelManager: No models directory provided, using fallback path");
    auto base = paths::user_data_dir();
    if (!base) return fail("Could not find system data directory");
    models_dir = *base / "models" / "summary";
  }
  return std::make_shared<ModelManager>(std::move(models_dir), std::move(options));
}

ModelManager::ModelManager(fs::path dir, ModelManagerOptions options)
    : models_dir_(std::move(dir)), options_(std::move(options)) {
  log::info(kTarget, "Built-in AI ModelManager using directory: {}", models_dir_.string());
}

Status ModelManager::initialize() {
  std::error_code ec;
  if (!fs::exists(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return fail(ec.message());
    log::info(kTarget, "Created models directory: {}", models_dir_.string());
  }
  scan();
  return ok();
}

void ModelManager::scan() {
  // Held to the end, so a slower, older scan cannot overwrite the table of a newer one.
  std::lock_guard serial(scan_mutex_);
  const auto start = std::chrono::steady_clock::now();
  log::info(kTarget, "Starting model scan in directory: {}", models_dir_.string());
  ModelTable table;
  const auto catalogue = builtin_model_catalog(options_.servers);
  for (const auto& def : catalogue) {
    const fs::path path = models_dir_ / def.gguf_file;
    log::debug(kTarget, "Checking model '{}' at path: {}", def.name, path.string());
    if (is_downloading(def.name)) {
      if (auto kept = get_model_info(def.name)) {
        log::debug(kTarget, "Model '{}': Preserving Downloading status during scan", def.name);
        table[def.name] = std::move(*kept);
        continue;
      }
    }
    BuiltinModelStatus status;
    std::error_code ec;
    const bool exists = fs::exists(path, ec) && !ec;
    if (!exists) {
      log::debug(kTarget, "Model '{}': NOT FOUND", def.name);
      // Still not there: the last download's failure is still what is known about it.
      if (auto kept = get_model_info(def.name); kept && kept->status.is(BuiltinModelStatus::Kind::download_failed))
        status = kept->status;
    } else {
      const auto bytes = fs::file_size(path, ec);
      if (ec) {
        log::error(kTarget, "Model '{}': Failed to read metadata: {}", def.name, ec.message());
        status = BuiltinModelStatus::error("Failed to read metadata: " + ec.message());
      } else {
        // Whole MiB, fraction dropped. For a size_mb of 1000 the band is 900 to 1100, so 899.9 MiB
        // counts as 899 and is corrupted, while 1100.9 counts as 1100 and goes on to the check of
        // its first bytes.
        const std::uint64_t mb = bytes / kMiB;
        const auto band = size_band(def.size_mb);
        log::info(kTarget, "Model '{}': found {} MB (expected {}-{} MB)", def.name, mb, band.min_mb, band.max_mb);
        if (mb < band.min_mb || mb > band.max_mb) {
          log::warn(kTarget, "Model '{}': CORRUPTED (size mismatch: {} MB, expected {} MB)", def.name, mb, def.size_mb);
          status = BuiltinModelStatus::corrupted(mb, band.min_mb);
        } else if (auto valid = validate_model_file(path); !valid) {
          // A file of the right size that is no model would only fail at the first summary.
          log::warn(kTarget, "Model '{}': {}", def.name, valid.error_text());
          status = BuiltinModelStatus::error(valid.error_text());
        } else {
          log::info(kTarget, "Model '{}': AVAILABLE", def.name);
          status = BuiltinModelStatus::available();
        }
      }
    }
    table[def.name] = catalogue_record(def, models_dir_, std::move(status));
  }

  // These files already have a record under their model name; without this set they would be
  // listed again as orphans.
  std::set<std::string> catalogue_files;
  for (const auto& def : catalogue) catalogue_files.insert(def.gguf_file);
  std::error_code ec;
  fs::directory_iterator it(models_dir_, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string file = display_text(it->path().filename());
      // Testing the very end of the name leaves out partial downloads, which end in ".part" and
      // ".part.json".
      if (!ends_with(file, ".gguf") || catalogue_files.count(file) != 0) continue;
      std::error_code size_ec;
      const auto bytes = fs::file_size(it->path(), size_ec);
      const std::uint64_t mb = size_ec ? 0 : bytes / kMiB;
      log::info(kTarget, "Found orphaned model file: {} ({} MB)", file, mb);
      const std::string key = kOrphanPrefix + file;
      // No catalogue entry describes an orphan, so it is listed as available without a check of
      // its size or first bytes, with context size 0 and no description.
      table[key] = BuiltinModelInfo{key, file, BuiltinModelStatus::available(), it->path(), mb, 0, "", file};
    }
  }

  const std::size_t count = table.size();
  // A download that began during the scan keeps the record it has set since.
  active_downloads_.read([&](const std::map<std::string, rt::CancelToken>& running) {
    // Taken inside the read of active_downloads_, in the lock order the header sets. Holding both
    // means no download can register between this look at the running ones and the swap.
    models_.write([&](ModelTable& models) {
      for (const auto& [name, token] : running)
        if (auto kept = models.find(name); kept != models.end()) table[name] = kept->second;
      models = std::move(table);
      log::info(kTarget, "Model scan complete: {} models checked in {}", count,
                elapsed_text(std::chrono::steady_clock::now() - start));
    });
  });
}

std::vector<BuiltinModelInfo> ModelManager::list_models() const {
  return models_.read([&](const ModelTable& models) {
    auto out = listed_catalogue_models(builtin_model_catalog(options_.servers), models);
    auto orphans = collect_orphan_models(models);
    std::sort(orphans.begin(), orphans.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    out.insert(out.end(), orphans.begin(), orphans.end());
    return out;
  });
}

std::optional<BuiltinModelInfo> ModelManager::get_model_info(const std::string& name) const {
  return models_.read([&](const ModelTable& models) -> std::optional<BuiltinModelInfo> {
    auto it = models.find(name);
    if (it == models.end()) return std::nullopt;
    return it->second;
  });
}

void ModelManager::set_status(const std::string& name, const BuiltinModelStatus& status,
                              const std::optional<fs::path>& path) {
  models_.write([&](ModelTable& models) {
    auto it = models.find(name);
    if (it == models.end()) return;
    it->second.status = status;
    if (path) it->second.path = *path;
  });
}

// The answer can be outdated as soon as the lock is released, so scan() looks at the running
// downloads again before it swaps the tables.
bool ModelManager::is_downloading(const std::string& name) const {
  return active_downloads_.read([&](const auto& running) { return running.count(name) != 0; });
}

bool ModelManager::cancel_download(const std::string& name) {
  log::info(kTarget, "Cancelling download for model: {}", name);
  auto token = active_downloads_.read([&](const auto& running) -> std::optional<rt::CancelToken> {
    auto it = running.find(name);
    if (it == running.end()) return std::nullopt;
    return it->second;
  });
  if (!token) {
    log::info(kTarget, "No download of model {} is running", name);
    return false;
  }
  // Called on a copy, after the lock is released. This only signals: the entry is not taken out of
  // active_downloads_ here, so a delete_model right after it can still be refused.
  token->cancel();
  return true;
}

void ModelManager::cancel_all_downloads() {
  auto tokens = active_downloads_.read([](const auto& running) {
    std::vector<rt::CancelToken> out;
    for (const auto& [name, token] : running) out.push_back(token);
    return out;
  });
  // Works on the tokens copied above; a download registered after that copy is not cancelled.
  for (const auto& token : tokens) token.cancel();
}

Status ModelManager::delete_model(const std::string& name) {
  log::info(kTarget, "Deleting model: {}", name);
  auto remove_if_present = [](const fs::path& path) -> Status {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed. A missing file is a success, so deleting twice succeeds.
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) return ok();
    fs::remove(path, ec);
    if (ec) return fail(ec.message());
    return ok();
  };
  if (is_orphan_name(name)) {
    const std::string file = name.substr(std::string(kOrphanPrefix).size());
    // The name comes from the caller and becomes part of a path to remove, so it is checked before
    // it is joined.
    if (!is_bare_gguf_name(file)) return fail(fmt::format("Invalid orphaned model file name: {}", file));
    const fs::path path = models_dir_ / file;
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(path, ec)) && !ec;
    VL_TRY(remove_if_present(path));
    if (present) log::info(kTarget, "Deleted orphaned model file: {}", path.string());
    // An orphan's record goes altogether, while a catalogue model's stays and becomes
    // not_downloaded.
    models_.write([&](ModelTable& models) { models.erase(name); });
    return ok();
  }
  const auto def = find_builtin_model(name, options_.servers);
  if (!def) return fail(fmt::format("Unknown model: {}", name));
  // The transfer would put the file back when it finishes.
  if (is_downloading(name)) return fail(fmt::format("{} is downloading; cancel the download before deleting it", name));
  const fs::path path = models_dir_ / def->gguf_file;
  std::error_code ec;
  const bool present = fs::exists(fs::symlink_status(path, ec)) && !ec;
  VL_TRY(remove_if_present(path));
  if (present) log::info(kTarget, "Deleted model file: {}", path.string());
  // The partial download of the model goes too: it is no use without its model.
  VL_TRY(remove_if_present(partial_path(path)));
  VL_TRY(remove_if_present(partial_record_path(path)));
  // This also clears a download_failed, which scan() would otherwise keep for as long as the file
  // is absent.
  set_status(name, BuiltinModelStatus::not_downloaded());
  return ok();
}

}  // namespace vl::builtin_models
