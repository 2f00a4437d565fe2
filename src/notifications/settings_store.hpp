#pragma once
// The store of notifications.json in the user's configuration folder. It keeps no copy of the
// settings: every operation goes to the file. Writes replace the file through a temporary file
// and a rename, and the store serialises its own file operations, so that two updates at once
// neither lose each other's change nor read a half-written file. Safe from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "notifications/records.hpp"
#include "support/damaged_files.hpp"
#include "support/result.hpp"

namespace vl::notifications {

inline constexpr const char* kSettingsFileName = "notifications.json";

// Where the user's configuration folder ("vantiro log" included) is; the program's is
// paths::user_config_dir, tests give a temporary folder.
using ConfigDirSource = std::function<Result<std::filesystem::path>()>;

class NotificationSettingsManager {
 public:
  // Fixes the file's path and creates its folder. Fails with "Could not find config directory"
  // when the source has no folder, or with the file-system error of creating it. `damaged`: where
  // a damaged file set aside is reported.
  static Result<std::shared_ptr<NotificationSettingsManager>> make(const ConfigDirSource& config_dir,
                                                                   std::shared_ptr<DamagedFiles> damaged = nullptr);

  const std::filesystem::path& settings_path() const { return settings_path_; }

  // The stored settings; the defaults (and an info line) when the file is missing. A file that is
  // no valid settings record is moved aside as "notifications.json.damaged-<time>" and reported,
  // and the defaults answered; one that cannot be read (or moved) is an error. Nothing is written.
  Result<NotificationSettings> load_notification_settings() const;
  // Replaces the file with the whole record. The folder is not created again.
  Status save_notification_settings(const NotificationSettings& settings) const;

  // Each loads the file (the defaults when it cannot be loaded), sets one field and saves.
  Status update_consent(bool value) const;
  Status update_system_permission(bool value) const;
  Status set_manual_dnd_mode(bool value) const;

  explicit NotificationSettingsManager(std::filesystem::path settings_path, std::shared_ptr<DamagedFiles> damaged = nullptr);

 private:
  Result<NotificationSettings> load_locked() const;
  Status save_locked(const NotificationSettings& settings) const;
  Status update_one(bool NotificationSettings::*field, bool value, const char* log_text) const;

  std::filesystem::path settings_path_;
  std::shared_ptr<DamagedFiles> damaged_;
  mutable std::mutex file_mutex_;
};

}  // namespace vl::notifications
