/*
 * Keeps at most one speech model loaded for transcription and manages the model folders on disk,
 * from finding and checking them to cancelling downloads and deleting. discover_models rebuilds a
 * table of model states from the disk, and load_model goes by that table alone, so a discovery has
 * to come first. Transcription holds write access to the loaded model for its whole run, so
 * unloading waits for it. Where locks nest here, the order is downloads before the table, the
 * table before the model, and the model before its name.
 */
#include "parakeet_engine/parakeet_engine.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "parakeet_engine/vocabulary_bias.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::parakeet_engine::parakeet_engine";
constexpr const char* kCommandsTarget = "app_lib::parakeet_engine::commands";

}  // namespace

// The ordered JSON type keeps the keys in the order they are added here.
nlohmann::ordered_json model_info_to_json(const ParakeetModelInfo& info) {
  nlohmann::ordered_json out;
  out["name"] = info.name;
  out["path"] = info.path.string();
  out["size_mb"] = info.size_mb;
  out["quantization"] = quantization_text(info.quantization);
  out["speed"] = info.speed;
  out["status"] = speech::status_to_json(info.status);
  out["description"] = info.description;
  return out;
}

// Sends the samples to whichever kind of model is held. The Parakeet branch passes no terms, so
// biased decoding is not reached through this method.
Result<TranscriptionResult> LoadedSpeechModel::transcribe(std::vector<float> samples,
                                                          const std::optional<std::string>& language,
                                                          const std::string& ui_language) {
  if (auto* p = parakeet()) {
    if (language) log::debug(kTarget, "Parakeet TDT has no language prompt - ignoring preference '{}'", *language);
    return p->transcribe_samples(std::move(samples), {});
  }
  // Relies on the object holding one of the two kinds, so that no Parakeet model means a Canary
  // one.
  return canary()->transcribe_samples(std::move(samples), language, ui_language);
}

// Each server address can be replaced by an environment variable; a variable that is set but empty
// counts as unset.
DownloadConfig default_download_config() {
  DownloadConfig config;
  const char* mirror = std::getenv("VANTIRO_PARAKEET_MIRROR_URL");
  const char* hub = std::getenv("VANTIRO_PARAKEET_HUB_URL");
  config.servers.mirror = mirror != nullptr && *mirror ? mirror : "https://models.vantiro.app";
  config.servers.hub = hub != nullptr && *hub ? hub : "https://huggingface.co/vantiro";
  return config;
}

// Nothing is scanned here. The model table starts empty, so load_model answers "not found" for any
// id until discover_models has run.
ParakeetEngine::ParakeetEngine(fs::path models_dir, std::shared_ptr<const OnnxRuntime> runtime)
    : models_dir_(std::move(models_dir)),
      runtime_(std::move(runtime)),
      current_model_(std::make_shared<rt::Locked<std::optional<LoadedSpeechModel>>>()),
      current_model_name_(std::make_shared<rt::Locked<std::optional<std::string>>>()),
      available_models_(std::make_shared<rt::Locked<std::map<std::string, ParakeetModelInfo>>>()),
      active_downloads_(std::make_shared<rt::Locked<std::map<std::string, ActiveDownload>>>()),
      download_config_(default_download_config()) {}

// A given folder is the parent of the engine's own: "/data/models" leads to
// "/data/models/parakeet". Without one, the user data directory is used, and the call fails if
// that is unknown or the folder cannot be created.
Result<std::shared_ptr<ParakeetEngine>> ParakeetEngine::new_with_models_dir(const std::optional<fs::path>& dir,
                                                                             std::shared_ptr<const OnnxRuntime> runtime) {
  fs::path models_dir;
  if (dir) {
    models_dir = *dir / "parakeet";
  } else {
    auto base = paths::user_data_dir();
    if (!base) return fail("Could not find system data directory");
    models_dir = *base / "models" / "parakeet";
  }
  log::info(kTarget, "ParakeetEngine using models directory: {}", models_dir.string());
  std::error_code ec;
  if (!fs::exists(models_dir, ec)) {
    fs::create_directories(models_dir, ec);
    if (ec) return fail(ec.message());
  }
  return std::shared_ptr<ParakeetEngine>(new ParakeetEngine(std::move(models_dir), std::move(runtime)));
}

void ParakeetEngine::set_download_config(DownloadConfig config) {
  std::lock_guard lock(config_mutex_);
  download_config_ = std::move(config);
}

// Read access to the running downloads is held for the whole scan and the table update, so no
// download can be registered or removed between choosing a status and storing it.
std::vector<ParakeetModelInfo> ParakeetEngine::discover_models() {
  return active_downloads_->read([&](const std::map<std::string, ActiveDownload>& downloads) {
    std::vector<ParakeetModelInfo> list;
    for (const auto& entry : catalogue()) {
      const fs::path folder = models_dir_ / entry.id;
      SpeechModelStatus status = SpeechModelStatus::missing();
      std::error_code ec;
      // Checked before the disk, because a folder still being filled would otherwise look missing
      // or corrupted. The scan does not know the progress and reports 0.
      if (downloads.count(entry.id) != 0) {
        status = SpeechModelStatus::downloading(0);
      } else if (fs::exists(fs::status(folder, ec)) && !ec) {
        // A folder that lacks a required file stays Missing; Corrupted is kept for a complete set
        // of files that fails validation.
        bool all_there = true;
        for (const auto& name : required_files(entry.id, entry.quantization)) {
          if (!fs::exists(fs::status(folder / name, ec)) || ec) {
            all_there = false;
            break;
          }
        }
        if (all_there) {
          if (validate_model_files(folder)) {
            status = SpeechModelStatus::available();
          } else {
            log::warn(kTarget, "Model directory {} appears corrupted", entry.id);
            // Adds up the sizes of the required files that can be read, to set against the
            // catalogue size in bytes. A catalogue entry of 640 MB gives 640 * 1,048,576 =
            // 671,088,640 expected bytes.
            std::uint64_t total = 0;
            for (const auto& name : required_files(entry.id, entry.quantization)) {
              const auto size = fs::file_size(folder / name, ec);
              if (!ec) total += size;
            }
            status = SpeechModelStatus::corrupted(total, std::uint64_t{entry.size_mb} * 1'048'576);
          }
        }
      }
      list.push_back({entry.id, folder, entry.size_mb, entry.quantization, entry.speed, status, entry.description});
    }
    available_models_->write([&](std::map<std::string, ParakeetModelInfo>& table) {
      // The table is replaced as a whole, so a status stored by set_status lasts only until the
      // next scan.
      table.clear();
      for (const auto& info : list) table.emplace(info.name, info);
    });
    return list;
  });
}

// Prefers the asked model, then the first Int8 one, then the first available. With none available
// it returns the asked name unchanged, and load_model can then give the reason that model cannot
// be used.
std::string ParakeetEngine::find_available_model(const std::string& preferred) {
  std::vector<ParakeetModelInfo> available;
  for (auto& info : discover_models())
    if (info.status.kind == SpeechModelStatus::Kind::Available) available.push_back(std::move(info));
  for (const auto& info : available)
    if (info.name == preferred) return preferred;
  for (const auto& info : available)
    if (info.quantization == QuantizationType::Int8) return info.name;
  if (!available.empty()) return available.front().name;
  return preferred;
}

Status ParakeetEngine::load_model(const std::string& id) {
  // Read access to the table lasts for the whole load. It keeps `entry` valid, and a discovery
  // that wants to rewrite the table waits until the load is over.
  return available_models_->read([&](const std::map<std::string, ParakeetModelInfo>& table) -> Status {
    auto found = table.find(id);
    if (found == table.end()) return fail(fmt::format("Model {} not found", id));
    const ParakeetModelInfo& entry = found->second;
    switch (entry.status.kind) {
      case SpeechModelStatus::Kind::Available: break;
      case SpeechModelStatus::Kind::Missing: return fail(fmt::format("Parakeet model {} is not downloaded", id));
      case SpeechModelStatus::Kind::Downloading:
        return fail(fmt::format("Parakeet model {} is currently downloading", id));
      case SpeechModelStatus::Kind::Error:
        return fail(fmt::format("Parakeet model {} has error: {}", id, entry.status.error));
      case SpeechModelStatus::Kind::Corrupted:
        return fail(fmt::format("Parakeet model {} is corrupted and cannot be loaded", id));
    }
    // The name, not the model object, decides whether a reload can be skipped, so the two have to
    // be set and cleared together.
    const std::optional<std::string> loaded = current_model_name_->get();
    if (loaded && *loaded == id) {
      log::info(kTarget, "Parakeet model {} is already loaded, skipping reload", id);
      return ok();
    }
    if (loaded) {
      log::info(kTarget, "Unloading current Parakeet model '{}' before loading '{}'", *loaded, id);
      // The old model goes first so that two models are not in memory at once. If the new one then
      // fails to load, the engine is left without a model.
      unload_model();
    }
    log::info(kTarget, "Loading Parakeet model: {}", id);
    const bool quantized = entry.quantization == QuantizationType::Int8;
    std::optional<LoadedSpeechModel> model;
    // Searching backwards from position 0 tests for a prefix: "canary-x" matches, "my-canary" does
    // not.
    if (id.rfind("canary", 0) == 0) {
      auto built = CanaryModel::create(runtime_, entry.path, quantized);
      if (!built) return fail(fmt::format("Failed to load Canary model {}: {}", id, built.error_text()));
      model.emplace(std::move(built).value());
    } else {
      auto built = ParakeetModel::create(runtime_, entry.path, quantized);
      if (!built) return fail(fmt::format("Failed to load Parakeet model {}: {}", id, built.error_text()));
      model.emplace(std::move(built).value());
    }
    // Stored only once the model is fully built. The model is set before its name, so for a moment
    // a reader can find a model without a name.
    current_model_->set(std::move(model));
    current_model_name_->set(id);
    log::info(kTarget, "Successfully loaded Parakeet model: {} ({})", id, quantized ? "Int8 quantized" : "FP32");
    return ok();
  });
}

// Waits for a running transcription, since that holds write access too. The name is cleared within
// the same access, even when no model was loaded; the result tells whether there was one.
bool ParakeetEngine::unload_model() {
  const bool unloaded = current_model_->write([&](std::optional<LoadedSpeechModel>& model) {
    const bool had = model.has_value();
    model.reset();
    if (had) log::info(kTarget, "Parakeet model unloaded");
    current_model_name_->set(std::nullopt);
    return had;
  });
  // The model's memory goes back to the system, not only to the allocator's arenas.
  if (unloaded) ::malloc_trim(0);
  return unloaded;
}

bool ParakeetEngine::is_model_loaded() const {
  return current_model_->read([](const std::optional<LoadedSpeechModel>& model) { return model.has_value(); });
}

std::optional<std::string> ParakeetEngine::get_current_model() const { return current_model_name_->get(); }

// Passing no terms selects the single ordinary decoding pass.
Result<std::string> ParakeetEngine::transcribe_audio(std::vector<float> samples,
                                                     const std::optional<std::string>& language) {
  auto result = transcribe_with_tokens(std::move(samples), language, {});
  if (!result) return result.error();
  return std::move(result->text);
}

// With terms, a Parakeet model decodes the audio twice, so this takes longer than
// transcribe_audio.
Result<std::string> ParakeetEngine::transcribe_audio_with_vocabulary(std::vector<float> samples,
                                                                     const std::optional<std::string>& language,
                                                                     const std::vector<std::string>& terms) {
  auto result = transcribe_with_tokens(std::move(samples), language, terms);
  if (!result) return result.error();
  return std::move(result->text);
}

Result<TranscriptionResult> ParakeetEngine::transcribe_with_tokens(std::vector<float> samples,
                                                                   const std::optional<std::string>& language,
                                                                   const std::vector<std::string>& terms) {
  // Asked for before the model is locked, so the outside callback never runs while the model is
  // held.
  const std::string ui = ui_language();
  if (terms.empty()) {
    return current_model_->write([&](std::optional<LoadedSpeechModel>& model) -> Result<TranscriptionResult> {
      if (!model) return fail("No Parakeet model loaded. Please load a model first.");
      // The duration assumes 16 kHz mono: 80000 samples are logged as 5.0s.
      log::debug(kTarget, "Parakeet transcribing {} samples ({:.1f}s duration)", samples.size(),
                 static_cast<double>(samples.size()) / 16000.0);
      auto result = model->transcribe(std::move(samples), language, ui);
      if (!result) return fail("Parakeet transcription failed: " + result.error_text());
      log::debug(kTarget, "Parakeet transcription result: '{}'", result->text);
      return result;
    });
  }
  // Copied once up front, so a connect during the decoding does not change the corrections this
  // result is compared with.
  const VocabularyCorrections corrections = vocabulary_corrections();
  return current_model_->write([&](std::optional<LoadedSpeechModel>& loaded) -> Result<TranscriptionResult> {
    if (!loaded) return fail("No model loaded");
    // A Canary model takes no vocabulary terms, so it decodes once in the ordinary way.
    if (auto* canary = loaded->canary()) return canary->transcribe_samples(std::move(samples), language, ui);
    ParakeetModel& model = *loaded->parakeet();
    // The first pass gets a copy because the second one needs the same samples. Both passes run
    // under one write access, so the model cannot be swapped between them.
    auto plain = model.transcribe_samples(samples, {});
    if (!plain) return plain.error();
    auto biased = model.transcribe_samples(std::move(samples), terms);
    // The biased text is used only when it agrees with the ordinary one apart from the vocabulary.
    // A biased pass that fails also ends in the ordinary result instead of an error.
    if (biased && same_words_after_vocabulary(plain->text, biased->text, terms, corrections)) return biased;
    log::info(kTarget, "Dictation: kept ordinary recognition; vocabulary decoding changed unrelated words");
    return plain;
  });
}

// An id that is not in the table is ignored, and a null `path` leaves the stored path as it is.
void ParakeetEngine::set_status(const std::string& id, SpeechModelStatus status, const fs::path* path) {
  available_models_->write([&](std::map<std::string, ParakeetModelInfo>& table) {
    auto it = table.find(id);
    if (it == table.end()) return;
    it->second.status = std::move(status);
    if (path != nullptr) it->second.path = *path;
  });
}

bool ParakeetEngine::download_running(const std::string& id) const {
  return active_downloads_->read([&](const std::map<std::string, ActiveDownload>& downloads) {
    return downloads.count(id) != 0;
  });
}

// The token is signalled before the entry that holds it is erased. Once erased, the model no
// longer counts as downloading, even if its transfer is still winding down.
bool ParakeetEngine::stop_running_download(const std::string& id) {
  return active_downloads_->write([&](std::map<std::string, ActiveDownload>& downloads) {
    auto it = downloads.find(id);
    if (it == downloads.end()) return false;
    it->second.cancel.cancel();
    downloads.erase(it);
    return true;
  });
}

// Signals the transfer, marks the model Missing, waits a configured time and then removes the
// partly downloaded folder. The call blocks its thread for that delay and for as long as the
// transfer holds the files.
void ParakeetEngine::cancel_download(const std::string& id) {
  log::info(kTarget, "Cancelling download for Parakeet model: {}", id);
  const bool was_running = stop_running_download(id);
  set_status(id, SpeechModelStatus::missing());
  std::chrono::milliseconds delay;
  {
    // Only the delay is read under the lock, so the sleep does not hold up other users of the
    // configuration.
    std::lock_guard lock(config_mutex_);
    delay = download_config_.cancel_cleanup_delay;
  }
  std::this_thread::sleep_for(delay);
  // Without a running download nothing on disk is touched, so cancelling by mistake does not
  // delete a finished model.
  if (!was_running) return;
  const fs::path name(id);
  // Only a plain folder name may be joined to the models folder.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos || name.has_root_path())
    return;
  const fs::path folder = models_dir_ / name;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  // Wait for the cancelled transfer to let go of the files before removing them.
  std::shared_ptr<std::mutex> files;
  {
    // The per-model mutex is made on first use. Its shared pointer is copied out so that waiting
    // for one model's files does not block the lock map for the others.
    std::lock_guard lock(transfer_locks_mutex_);
    auto& slot = transfer_locks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    files = slot;
  }
  std::lock_guard writing(*files);
  fs::remove_all(folder, ec);
  if (ec) log::warn(kTarget, "Failed to clean up cancelled download directory: {}", ec.message());
  else log::info(kTarget, "Cleaned up cancelled download directory: {}", folder.string());
}

Result<std::string> ParakeetEngine::delete_model(const std::string& id) {
  log::info(kTarget, "Attempting to delete Parakeet model: {}", id);
  // Works on a copy of the entry, so the table is not locked while files are being removed.
  const std::optional<ParakeetModelInfo> entry =
      available_models_->read([&](const std::map<std::string, ParakeetModelInfo>& table) -> std::optional<ParakeetModelInfo> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second;
      });
  if (!entry) return fail(fmt::format("Parakeet model '{}' not found", id));
  log::info(kTarget, "Parakeet model '{}' has status: {}", id, entry->status.log_form());
  // Refusing the other states keeps this from removing the folder of a model the table shows as
  // downloading.
  if (entry->status.kind != SpeechModelStatus::Kind::Available && entry->status.kind != SpeechModelStatus::Kind::Corrupted)
    return fail(fmt::format("Can only delete corrupted or available Parakeet models. Model '{}' has status: {}", id,
                            entry->status.log_form()));
  std::error_code ec;
  // A folder that is already gone counts as deleted, and the status below still becomes Missing.
  if (!fs::exists(entry->path, ec)) {
    log::warn(kTarget, "Directory '{}' does not exist, nothing to delete", entry->path.string());
  } else {
    fs::remove_all(entry->path, ec);
    // Returns before the status changes, so a failed removal leaves the model listed as it was.
    if (ec) return fail(fmt::format("Failed to delete directory '{}': {}", entry->path.string(), ec.message()));
    log::info(kTarget, "Successfully deleted Parakeet model directory: {}", entry->path.string());
  }
  set_status(id, SpeechModelStatus::missing());
  return fmt::format("Successfully deleted Parakeet model '{}'", id);
}

// Replaces all connections in one step; a callback not set in the new value is gone afterwards.
void ParakeetEngine::connect(ParakeetConnections connections) {
  std::lock_guard lock(config_mutex_);
  connections_ = std::move(connections);
}

std::string ParakeetEngine::ui_language() const {
  // The callback is copied out and called after the lock is released, so it may itself use the
  // engine without blocking on config_mutex_. Without a callback the language is "en".
  std::function<std::string()> source;
  {
    std::lock_guard lock(config_mutex_);
    source = connections_.ui_language;
  }
  return source ? source() : std::string("en");
}

// Returns a copy, so the caller can use it after the lock is released.
VocabularyCorrections ParakeetEngine::vocabulary_corrections() const {
  std::lock_guard lock(config_mutex_);
  return connections_.vocabulary_corrections;
}

}  // namespace vl::parakeet
