#pragma once
// The local speech recogniser: owns the models folder, the catalogue state on disk, at most one
// loaded Parakeet TDT or Canary model, and the model downloads. The program's engine is held by
// its ParakeetService. All members are safe from any thread; each lock-protected field has its
// own lock, taken in the order available_models, current_model, current_model_name.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "parakeet_engine/canary.hpp"
#include "parakeet_engine/catalogue.hpp"
#include "parakeet_engine/download_progress.hpp"
#include "parakeet_engine/model.hpp"
#include "parakeet_engine/vocabulary_bias.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/locked.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_status.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::parakeet {

using speech::SpeechModelStatus;

// What the engine reads from the subsystems after it; the composition root fills it.
struct ParakeetConnections {
  // The interface language ("en", "de-DE"), read on every Canary transcription to resolve "auto";
  // "en" when empty.
  std::function<std::string()> ui_language;
  // Applied to both texts before the dictation check compares them; compared as decoded when empty.
  VocabularyCorrections vocabulary_corrections;
  // Rebuilds the tray menu after a finished download; nothing happens when empty.
  std::function<void(shell::App&)> tray_menu_update;
};

struct ParakeetModelInfo {
  std::string name;
  std::filesystem::path path;
  std::uint32_t size_mb = 0;
  QuantizationType quantization = QuantizationType::Int8;
  std::string speed;
  SpeechModelStatus status;
  std::string description;
};
nlohmann::ordered_json model_info_to_json(const ParakeetModelInfo& info);

// The loaded model, either kind; releasing it releases its sessions.
class LoadedSpeechModel {
 public:
  explicit LoadedSpeechModel(ParakeetModel model) : model_(std::move(model)) {}
  explicit LoadedSpeechModel(CanaryModel model) : model_(std::move(model)) {}

  // Needs exclusive access. A Parakeet model ignores the language (logged); `ui_language`
  // resolves Canary's "auto".
  Result<TranscriptionResult> transcribe(std::vector<float> samples, const std::optional<std::string>& language,
                                         const std::string& ui_language = "en");

  ParakeetModel* parakeet() { return std::get_if<ParakeetModel>(&model_); }
  CanaryModel* canary() { return std::get_if<CanaryModel>(&model_); }

 private:
  std::variant<ParakeetModel, CanaryModel> model_;
};

// How downloads reach their servers; tests point them at loopback servers and shorten the stall.
struct DownloadConfig {
  DownloadServers servers;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds request_timeout{3'600'000};
  std::chrono::milliseconds stall_timeout{30000};
  std::chrono::milliseconds cancel_cleanup_delay{100};
};
// The servers from VANTIRO_PARAKEET_MIRROR_URL and VANTIRO_PARAKEET_HUB_URL, else the defaults.
DownloadConfig default_download_config();

// A running download: its own cancel token, and a serial so a finished transfer never removes
// the entry of a later one.
struct ActiveDownload {
  rt::CancelToken cancel;
  std::uint64_t serial = 0;
};

class ParakeetEngine final : public speech::ModelHolder {
 public:
  // models_dir = dir/"parakeet" (or the user data folder's "vantiro log/models/parakeet"),
  // created when missing; fails with the system's error text. Models load with `runtime`.
  static Result<std::shared_ptr<ParakeetEngine>> new_with_models_dir(const std::optional<std::filesystem::path>& dir,
                                                                      std::shared_ptr<const OnnxRuntime> runtime);

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Lists the four catalogue models with their status on disk and refreshes available_models.
  std::vector<ParakeetModelInfo> discover_models();
  // Discovery, then the preferred id when Available, else the first Available Int8, else the
  // first Available, else the preferred id.
  std::string find_available_model(const std::string& preferred);

  Status load_model(const std::string& id);
  bool unload_model() override;
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const override;
  Result<std::string> transcribe_audio(std::vector<float> samples, const std::optional<std::string>& language);
  // Decodes plainly and with the terms; keeps the biased text only when its words match.
  Result<std::string> transcribe_audio_with_vocabulary(std::vector<float> samples,
                                                       const std::optional<std::string>& language,
                                                       const std::vector<std::string>& terms);
  // The same decode with its token times: no terms is transcribe_audio() (and its texts), terms
  // are transcribe_audio_with_vocabulary() (and its texts).
  Result<TranscriptionResult> transcribe_with_tokens(std::vector<float> samples, const std::optional<std::string>& language,
                                                     const std::vector<std::string>& terms);

  // Fetches the model's files with resume and fall-back servers, reporting progress.
  Status download_model(const std::string& id, DownloadProgressCallback progress);
  // Removes every file of a folder that fails validation.
  Status cleanup_incomplete_files(const std::filesystem::path& folder);
  // Stops a running download of the model and removes its folder; never fails.
  void cancel_download(const std::string& id);
  // Cancels a running transfer of the model (a retry does this before it starts again).
  bool stop_running_download(const std::string& id);
  Result<std::string> delete_model(const std::string& id);

  // For callers that run the model themselves: a transcription needs the write lock.
  rt::Locked<std::optional<LoadedSpeechModel>>& current_model() { return *current_model_; }
  rt::Locked<std::map<std::string, ParakeetModelInfo>>& available_models() { return *available_models_; }
  bool download_running(const std::string& id) const;

  void set_download_config(DownloadConfig config);

  void connect(ParakeetConnections connections);
  // The connected interface language; "en" when none is connected.
  std::string ui_language() const;

 private:
  ParakeetEngine(std::filesystem::path models_dir, std::shared_ptr<const OnnxRuntime> runtime);

  struct Transfer;
  Status run_transfer(Transfer& transfer);
  void set_status(const std::string& id, SpeechModelStatus status, const std::filesystem::path* path = nullptr);
  void finish_download(const std::string& id, std::uint64_t serial);

  std::filesystem::path models_dir_;
  const std::shared_ptr<const OnnxRuntime> runtime_;
  std::shared_ptr<rt::Locked<std::optional<LoadedSpeechModel>>> current_model_;
  std::shared_ptr<rt::Locked<std::optional<std::string>>> current_model_name_;
  std::shared_ptr<rt::Locked<std::map<std::string, ParakeetModelInfo>>> available_models_;
  std::shared_ptr<rt::Locked<std::map<std::string, ActiveDownload>>> active_downloads_;
  // One per model: a transfer holds it while it writes the model's files.
  std::mutex transfer_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> transfer_locks_;
  std::atomic<std::uint64_t> next_serial_{1};

  mutable std::mutex config_mutex_;
  DownloadConfig download_config_;
  ParakeetConnections connections_;  // under config_mutex_
  VocabularyCorrections vocabulary_corrections() const;
};

}  // namespace vl::parakeet
