#pragma once
// The diarization state of one program: the base models folder, the engine slot, the on/off switch
// and the chosen model kept in the store file "vantiro.json". One per program, registered with the
// App; every member is safe from any thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diarization_models/engine_slot.hpp"
#include "support/result.hpp"

namespace vl {
class StoreFile;
class StoreFiles;
}  // namespace vl

namespace vl::diarization {

inline constexpr const char* kStoreFileName = "vantiro.json";
inline constexpr const char* kEnabledKey = "diarization_enabled";
inline constexpr const char* kSelectedModelKey = "diarization_selected_model";
inline constexpr const char* kMigratedToKey = "diarization_default_migrated_to";

class DiarizationService {
 public:
  // `stores` opens "vantiro.json" in the application data folder; the engine comes from
  // `factory` (connected later with set_engine_factory() when the engine is built after this).
  explicit DiarizationService(std::shared_ptr<StoreFiles> stores, DiarizationEngineFactory factory = {},
                              DiarizationDownloadServers servers = default_download_servers());
  DiarizationService(const DiarizationService&) = delete;
  DiarizationService& operator=(const DiarizationService&) = delete;

  void set_engine_factory(DiarizationEngineFactory factory) { slot_.set_factory(std::move(factory)); }
  bool has_engine_factory() const { return slot_.has_factory(); }

  // Sets the base models folder to "<app data>/models", creating it. Fails only without an
  // application data folder ("Failed to get app data dir"); a folder that cannot be created is
  // logged ("Failed to create models directory: <error>") and leaves the base unset.
  Status init_models_dir();
  void set_base_models_dir(std::filesystem::path dir);
  std::optional<std::filesystem::path> base_models_dir() const;

  // Creates the engine once (see DiarizationEngineSlot::initialize); harmless to call again.
  Status initialize_engine();
  // The engine and its model manager, or nothing before initialize_engine() has succeeded.
  std::shared_ptr<const DiarizationEngineHandle> current_engine() const { return slot_.current(); }

  // The in-memory switch; false at program start.
  bool enabled() const { return enabled_.load(); }
  void set_enabled_flag(bool on) { enabled_.store(on); }
  // The switch command: changes the flag at once, then stores it. Fails with "Failed to open
  // store: <error>" or "Failed to persist diarization enabled setting: <error>" (the flag keeps
  // the new value).
  Status set_enabled(bool on);

  // The opened "vantiro.json".
  Result<std::shared_ptr<StoreFile>> open_store() const;
  // The stored model id when it is a JSON text; nothing otherwise (also when the store cannot be
  // opened). The id is not checked against the catalogue.
  std::optional<std::string> load_selected_model() const;
  // Stores the id; problems are only logged (warnings).
  void persist_selected_model(const std::string& id) const;

  // Ends the running downloads as cancelled and refuses new ones (the exit path).
  void stop_downloads();

 private:
  const std::shared_ptr<StoreFiles> stores_;
  DiarizationEngineSlot slot_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex dir_mutex_;
  std::optional<std::filesystem::path> base_models_dir_;
};

// The error a command answers when the App has no diarization service.
inline constexpr const char* kNoDiarizationService = "Speaker diarization is not available in this build";

}  // namespace vl::diarization
