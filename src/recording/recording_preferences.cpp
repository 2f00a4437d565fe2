/*
 * Loads, checks and saves the recording preferences, kept under one key of a JSON store file. The
 * overloads form a chain: the app form finds the store files, the next one finds the path, and the
 * one that takes a path does the work. A plain load reports a store it cannot open, while the "or
 * defaults" form logs that and answers defaults; in both, an unreadable value gives defaults. A
 * save compares its folder with the loaded one and sends a changed folder through the ownership,
 * creation and write checks before it alters the store.
 */
#include "recording/recording_preferences.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "recording/recordings_folder_policy.hpp"
#include "shell/app.hpp"
#include "support/errno_text.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/store_file.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::recording_preferences";
constexpr const char* kFolderName = "vantiro-log-recordings";
constexpr const char* kStoreName = "recording_preferences.json";
constexpr const char* kStoreKey = "preferences";
constexpr std::string_view kProbeText = "vantiro log storage check";

// Component-wise comparison, so "a/b/" and "a/b" are the same folder.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  // Empty components, such as the one a trailing slash yields, are skipped on both sides before
  // each comparison. The comparison is purely textual: "a/./b" and "a/b" differ, and symbolic
  // links are not resolved.
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // Equal only when both paths run out together: "a" against "a/b" ends here with false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// One line with what a recording start reads of the preferences.
void log_preferences(std::string_view what, const RecordingPreferences& p) {
  log::info(kTarget,
            "{}: folder={}, auto_save={}, format={}, mic={}, system={}, transcribe_mic={}, transcribe_system={}", what, p.save_folder.string(), p.auto_save, p.file_format, p.preferred_mic_device.value_or("default"),
            p.preferred_system_device.value_or("default"), p.transcribe_microphone, p.transcribe_system_audio);
}

}  // namespace

RecordingPreferences RecordingPreferences::defaults() {
  RecordingPreferences p;
  p.save_folder = default_recordings_folder();
  return p;
}

Result<RecordingPreferences> RecordingPreferences::from_json(const nlohmann::json& value) {
  RecordingPreferences p;
  // The folder is read as text and becomes a path only once the whole record has been accepted.
  std::string folder;
  VL_TRY(json::read_record(value, "RecordingPreferences",
                           {json::field("save_folder", folder), json::field("auto_save", p.auto_save),
                            json::field("file_format", p.file_format),
                            json::defaulted("preferred_mic_device", p.preferred_mic_device),
                            json::defaulted("preferred_system_device", p.preferred_system_device),
                            json::defaulted("transcribe_microphone", p.transcribe_microphone),
                            json::defaulted("transcribe_system_audio", p.transcribe_system_audio),
                            json::defaulted("auto_stop_on_silence", p.auto_stop_on_silence),
                            json::defaulted("offer_unscheduled_calls", p.offer_unscheduled_calls),
                            json::defaulted("echo_cancellation", p.echo_cancellation)}));
  p.save_folder = folder;
  return p;
}

Result<nlohmann::ordered_json> RecordingPreferences::to_json() const {
  const std::string folder = save_folder.string();
  // A POSIX path may hold arbitrary bytes, but JSON text must be UTF-8. Such a path is refused
  // here, before it can make the later JSON dump fail.
  if (!text::is_valid_utf8(folder)) return fail("path contains invalid UTF-8 characters");
  // An unset device is written as null, so its key is present in the output either way.
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["save_folder"] = folder;
  j["auto_save"] = auto_save;
  j["file_format"] = file_format;
  j["preferred_mic_device"] = optional_text(preferred_mic_device);
  j["preferred_system_device"] = optional_text(preferred_system_device);
  j["transcribe_microphone"] = transcribe_microphone;
  j["transcribe_system_audio"] = transcribe_system_audio;
  j["auto_stop_on_silence"] = auto_stop_on_silence;
  j["offer_unscheduled_calls"] = offer_unscheduled_calls;
  j["echo_cancellation"] = echo_cancellation;
  return j;
}

std::filesystem::path default_recordings_folder() {
  if (auto base = paths::music_or_documents_dir()) return *base / kFolderName;
  // With neither directory known, the result is relative to the working directory.
  // check_recordings_folder refuses a relative path, so this fallback can be displayed but not
  // recorded into.
  return std::filesystem::path(".") / kFolderName;
}

// Tests writing by really creating and filling a temporary file, because permission bits do not
// show a read-only mount or a full disk.
Status check_recordings_folder(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("Choose an absolute recordings folder path");
  std::error_code ec;
  // The error_code form answers false for a missing path or a failed lookup instead of throwing.
  // It follows links, so a link to a directory is accepted.
  if (!std::filesystem::is_directory(path, ec))
    return fail(fmt::format("Recordings folder is unavailable. Connect the drive or choose another folder: {}",
                            path.string()));

  // mkstemp replaces the six X characters in place and creates a new file, never opening an
  // existing one. From then on this string names the real file, for the unlink and the error text
  // below.
  std::string probe = (path / ".tmpXXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return fail(fmt::format("Cannot write to recordings folder {}: {}", path.string(), errno_text(errno)));

  std::string write_error;
  std::string_view rest = kProbeText;
  // A write may take only part of the text: if 10 of the 25 bytes go out, the next round sends the
  // other 15. An interrupted call has written nothing and is simply repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is taken at once, since the close and unlink that follow may change errno.
      write_error = errno_text(errno);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  // Reported only after the close and unlink, so a failed write goes through the same clean-up as
  // a successful one.
  if (!write_error.empty()) return fail(fmt::format("{} (path: {})", write_error, probe));
  return ok();
}

Status ensure_recordings_folder_exists(const RecordingPreferences& preferences) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing counts as existing and
  // no creation is attempted. A later check_recordings_folder then reports the folder as
  // unavailable.
  if (std::filesystem::exists(std::filesystem::symlink_status(preferences.save_folder, ec))) return ok();
  // This call sets the error code anew, so a "not found" left by the status query above is not
  // mistaken for a failed creation.
  std::filesystem::create_directories(preferences.save_folder, ec);
  if (ec) return fail(ec.message());
  log::info(kTarget, "Created recordings directory: {}", preferences.save_folder.string());
  return ok();
}

Status resolve_recordings_folder(const RecordingPreferences& preferences) {
  // Also a folder stored before this check existed is never written into.
  VL_TRY(check_recordings_folder_owned(preferences.save_folder, own_folders()));
  // Only the default folder is created on demand. A missing folder of the user's choice may sit on
  // a drive that is not connected; creating it could put recordings on the wrong disk, so the
  // check below reports it instead.
  if (same_path(preferences.save_folder, default_recordings_folder())) VL_TRY(ensure_recordings_folder_exists(preferences));
  return check_recordings_folder(preferences.save_folder);
}

Result<std::filesystem::path> recording_preferences_store_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return dir.error();
  return *dir / kStoreName;
}

Result<RecordingPreferences> load_recording_preferences(StoreFiles& stores, const std::filesystem::path& store_path) {
  auto store = stores.open(store_path);
  if (!store) return store.error();
  // A value that cannot be read stays as it is until a save replaces it.
  auto prefs = (*store)->read_checked<RecordingPreferences>(kStoreKey, json::decode<RecordingPreferences>);
  RecordingPreferences loaded;
  // There are three outcomes: an unreadable value, no value, and a value. The first two give
  // defaults and still count as success, so the only error this function returns is a store that
  // does not open.
  if (!prefs) {
    log::warn(kTarget, "Failed to deserialize preferences: {}, using defaults", prefs.error_text());
    loaded = RecordingPreferences::defaults();
  } else if (!*prefs) {
    log::info(kTarget, "No stored preferences found, using defaults");
    loaded = RecordingPreferences::defaults();
  } else {
    log::info(kTarget, "Loaded recording preferences from store");
    loaded = std::move(**prefs);
  }
  log_preferences("Recording preferences", loaded);
  return loaded;
}

Result<RecordingPreferences> load_recording_preferences(StoreFiles& stores) {
  auto path = recording_preferences_store_path();
  if (!path) return path.error();
  return load_recording_preferences(stores, *path);
}

Result<RecordingPreferences> load_recording_preferences(shell::App& app) {
  auto stores = app.try_state<StoreFiles>();
  if (!stores) return fail(kNoStoreFiles);
  return load_recording_preferences(*stores);
}

RecordingPreferences load_recording_preferences_or_defaults(StoreFiles& stores, const std::filesystem::path& store_path) {
  auto loaded = load_recording_preferences(stores, store_path);
  if (loaded) return *loaded;
  // The failure survives only in the log. A caller that must tell defaults from a store that did
  // not open needs the form that returns a Result.
  log::warn(kTarget, "Failed to access store: {}, using defaults", loaded.error_text());
  return RecordingPreferences::defaults();
}

RecordingPreferences load_recording_preferences_or_defaults(StoreFiles& stores) {
  auto path = recording_preferences_store_path();
  if (!path) {
    log::warn(kTarget, "Failed to access store: {}, using defaults", path.error_text());
    return RecordingPreferences::defaults();
  }
  return load_recording_preferences_or_defaults(stores, *path);
}

RecordingPreferences load_recording_preferences_or_defaults(shell::App& app) {
  auto stores = app.try_state<StoreFiles>();
  if (!stores) {
    log::warn(kTarget, "Failed to access store: {}, using defaults", kNoStoreFiles);
    return RecordingPreferences::defaults();
  }
  return load_recording_preferences_or_defaults(*stores);
}

Status save_recording_preferences(StoreFiles& stores, const std::filesystem::path& store_path,
                                  const RecordingPreferences& preferences) {
  // The folder is checked only when it changes against what a load answers now (the defaults
  // when nothing readable is stored).
  auto current = load_recording_preferences(stores, store_path);
  // When the store cannot be opened, the default folder is the baseline, so a save with any other
  // folder still has to pass the checks.
  const auto current_folder = current ? current->save_folder : default_recordings_folder();
  // An unchanged folder is not probed, so other settings can be saved while its drive is away.
  // Going from "/mnt/a" to "/mnt/a/" counts as unchanged.
  if (!same_path(current_folder, preferences.save_folder)) VL_TRY(resolve_recordings_folder(preferences));
  log_preferences("Saving recording preferences", preferences);

  auto store = stores.open(store_path);
  // The load above may already have failed to open the store. That was tolerated for the
  // comparison, but here it ends the save.
  if (!store) return fail("Failed to access store: " + store.error_text());
  auto value = preferences.to_json();
  // Conversion comes before the store is altered, so a folder that is not valid UTF-8 leaves the
  // stored value as it was.
  if (!value) return fail("Failed to serialize preferences: " + value.error_text());
  // On a failed write the old value goes back, so the store in memory still matches its file.
  const auto previous = (*store)->get(kStoreKey);
  (*store)->set(kStoreKey, nlohmann::json::parse(json::dump_compact(*value)));
  if (auto saved = (*store)->save(); !saved) {
    // With no earlier value the key is removed and not set to null, so it is absent again, as
    // before the call.
    if (previous) (*store)->set(kStoreKey, *previous);
    else (*store)->remove(kStoreKey);
    return fail("Failed to save store to disk: " + saved.error_text());
  }
  log::info(kTarget, "Successfully persisted recording preferences to disk");
  return ok();
}

// Saves have no form that falls back: a missing path or store is returned to the caller, who would
// otherwise believe the settings were kept.
Status save_recording_preferences(StoreFiles& stores, const RecordingPreferences& preferences) {
  auto path = recording_preferences_store_path();
  if (!path) return path.error();
  return save_recording_preferences(stores, *path, preferences);
}

Status save_recording_preferences(shell::App& app, const RecordingPreferences& preferences) {
  auto stores = app.try_state<StoreFiles>();
  if (!stores) return fail(kNoStoreFiles);
  return save_recording_preferences(*stores, preferences);
}

}  // namespace vl::audio
