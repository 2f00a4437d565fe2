#pragma once
// The user's recording setup, its JSON form and defaults, the default recordings folder and the
// check that a recordings folder can hold meeting folders.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl {
class StoreFiles;
}
namespace vl::shell {
class App;
}

namespace vl::audio {

struct RecordingPreferences {
  std::filesystem::path save_folder;
  bool auto_save = true;
  std::string file_format = "mp4";
  std::optional<std::string> preferred_mic_device;
  std::optional<std::string> preferred_system_device;
  bool transcribe_microphone = true;
  bool transcribe_system_audio = true;
  bool auto_stop_on_silence = true;
  bool offer_unscheduled_calls = true;
  bool echo_cancellation = false;

  // save_folder = default_recordings_folder(), every other field its default above.
  static RecordingPreferences defaults();

  // From an object (save_folder, auto_save and file_format required; unknown keys ignored;
  // duplicates and wrong types refused) or an array of the ten values in field order.
  static Result<RecordingPreferences> from_json(const nlohmann::json& value);
  // The ten keys in field order, absent device names as null. Fails for a folder that is not
  // valid UTF-8.
  Result<nlohmann::ordered_json> to_json() const;

  bool operator==(const RecordingPreferences&) const = default;
};

// The music folder (else documents, else ".") joined with "vantiro-log-recordings". Creates nothing.
std::filesystem::path default_recordings_folder();

// Absolute, an existing directory, and a probe file can be created, written and removed in it.
// Leaves nothing behind.
Status check_recordings_folder(const std::filesystem::path& path);

// Creates save_folder (with its parents) when nothing exists at that path.
Status ensure_recordings_folder_exists(const RecordingPreferences& preferences);

// Refuses a folder the program may not own (check_recordings_folder_owned), creates the default
// folder when save_folder is it, then checks save_folder. Any other folder must exist already.
Status resolve_recordings_folder(const RecordingPreferences& preferences);

// The store file that holds the preferences under key "preferences".
Result<std::filesystem::path> recording_preferences_store_path();

// The stored preferences, or the defaults (with a log line) when none are stored or the stored
// value cannot be read. Fails only when the store file itself cannot be opened. The store file is
// opened through `stores`; the App forms use the StoreFiles registered with it (none: the load
// and the save fail with kNoStoreFiles).
Result<RecordingPreferences> load_recording_preferences(StoreFiles& stores);
Result<RecordingPreferences> load_recording_preferences(StoreFiles& stores, const std::filesystem::path& store_path);
Result<RecordingPreferences> load_recording_preferences(shell::App& app);
// The same, with the defaults (and a warning) when the store cannot be opened either.
RecordingPreferences load_recording_preferences_or_defaults(StoreFiles& stores);
RecordingPreferences load_recording_preferences_or_defaults(StoreFiles& stores, const std::filesystem::path& store_path);
RecordingPreferences load_recording_preferences_or_defaults(shell::App& app);

// Checks a changed save_folder with resolve_recordings_folder, stores the record and saves the
// store file. (The commands copy the silence switch into the recording service and the
// unscheduled-calls switch into the meeting-application detection.)
Status save_recording_preferences(StoreFiles& stores, const RecordingPreferences& preferences);
Status save_recording_preferences(StoreFiles& stores, const std::filesystem::path& store_path,
                                  const RecordingPreferences& preferences);
Status save_recording_preferences(shell::App& app, const RecordingPreferences& preferences);

}  // namespace vl::audio
