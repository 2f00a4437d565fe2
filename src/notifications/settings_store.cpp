#include "notifications/settings_store.hpp"

#include <fmt/format.h>

#include <system_error>

#include "support/beneath.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::notifications {
namespace {

constexpr const char* kTarget = "app_lib::notifications::settings";
// A few hundred bytes of switches and numbers: far past that the file is not the program's.
constexpr std::uintmax_t kNotificationsMaxBytes = 1u << 20;

}  // namespace

NotificationSettingsManager::NotificationSettingsManager(std::filesystem::path settings_path,
                                                         std::shared_ptr<DamagedFiles> damaged)
    : settings_path_(std::move(settings_path)), damaged_(std::move(damaged)) {}

Result<std::shared_ptr<NotificationSettingsManager>> NotificationSettingsManager::make(const ConfigDirSource& config_dir,
                                                                                       std::shared_ptr<DamagedFiles> damaged) {
  if (!config_dir) return fail("Could not find config directory");
  auto folder = config_dir();
  if (!folder) return fail("Could not find config directory");
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail(ec.message());
  return std::make_shared<NotificationSettingsManager>(*folder / kSettingsFileName, std::move(damaged));
}

Result<NotificationSettings> NotificationSettingsManager::load_locked() const {
  // A link, folder, FIFO or a file past the bound in the file's place is set aside and named by
  // the reader; the settings are then the defaults.
  auto text = read_own_file(settings_path_, kNotificationsMaxBytes, damaged_.get());
  if (!text) return text.error();
  if (!*text) {
    log::info(kTarget, "No notification settings file found, using defaults");
    return NotificationSettings{};
  }
  // The empty file an interrupted plain write leaves lost the settings as much as damaged text.
  Result<NotificationSettings> settings = (*text)->empty() ? Result<NotificationSettings>(fail("the file was empty (0 bytes)"))
                                          : text::is_valid_utf8(**text)
                                              ? settings_from_text(**text)
                                              : Result<NotificationSettings>(fail("the file is not valid UTF-8 text"));
  if (settings) {
    log::info(kTarget, "Loaded notification settings from disk");
    return settings;
  }
  // A damaged file goes aside, never overwritten: the next save writes the defaults' file.
  auto folder = fs::open_folder(settings_path_.parent_path());
  auto kept = folder ? set_aside_in(folder->get(), settings_path_) : Result<std::filesystem::path>(folder.error());
  if (!kept) return fail(fmt::format("Failed to read {}: {}", settings_path_.string(), settings.error_text()));
  if (damaged_) damaged_->add({settings_path_, *kept, settings.error_text()});
  log::warn(kTarget, "Notification settings could not be read ({}), using defaults", settings.error_text());
  return NotificationSettings{};
}

Status NotificationSettingsManager::save_locked(const NotificationSettings& settings) const {
  VL_TRY(fs::write_file_atomic(settings_path_, settings_file_text(settings)));
  log::info(kTarget, "Saved notification settings to disk");
  return ok();
}

Result<NotificationSettings> NotificationSettingsManager::load_notification_settings() const {
  std::lock_guard lock(file_mutex_);
  return load_locked();
}

Status NotificationSettingsManager::save_notification_settings(const NotificationSettings& settings) const {
  std::lock_guard lock(file_mutex_);
  return save_locked(settings);
}

Status NotificationSettingsManager::update_one(bool NotificationSettings::*field, bool value, const char* log_text) const {
  std::lock_guard lock(file_mutex_);
  // An unreadable file is replaced by the defaults with only this field changed.
  NotificationSettings settings = load_locked().value_or(NotificationSettings{});
  settings.*field = value;
  VL_TRY(save_locked(settings));
  log::info(kTarget, "{}{}", log_text, value);
  return ok();
}

Status NotificationSettingsManager::update_consent(bool value) const {
  return update_one(&NotificationSettings::consent_given, value, "Updated notification consent: ");
}

Status NotificationSettingsManager::update_system_permission(bool value) const {
  return update_one(&NotificationSettings::system_permission_granted, value, "Updated system notification permission: ");
}

Status NotificationSettingsManager::set_manual_dnd_mode(bool value) const {
  return update_one(&NotificationSettings::manual_dnd_mode, value, "Set manual DND mode: ");
}

}  // namespace vl::notifications
