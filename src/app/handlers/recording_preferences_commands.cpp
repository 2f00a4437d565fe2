/*
 * Serves the commands that read, store and act on the recording preferences. Each setter saves
 * first and only then hands two switches to the running recording service and meeting detector, so
 * a failed save leaves the live switches as they were. Reading goes through one load that falls
 * back to defaults, and answers that carry the full preferences share one conversion to JSON.
 */
#include "app/handlers/recording_preferences_commands.hpp"

#include <nlohmann/json.hpp>

#include "audio/devices/meeting_app_detector.hpp"
#include "recording/recording_service.hpp"
#include "support/log.hpp"
#include "support/system_opener.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::recording_commands";

// The auto-stop watcher reads the silence switch from the recording service, the detection its
// unscheduled-calls switch from itself.
void copy_switches(CommandContext& context, const RecordingPreferences& preferences) {
  // Either object may be absent; its live switch is then skipped and only the stored preferences
  // carry the change.
  if (auto service = find_recording_service(context.app()))
    service->auto_stop.on_silence.store(preferences.auto_stop_on_silence);
  if (auto detector = context.app().try_state<MeetingAppDetector>())
    detector->set_offer_unscheduled_calls(preferences.offer_unscheduled_calls);
}

CommandResult preferences_answer(const RecordingPreferences& preferences) {
  // The conversion can fail, and its error then becomes the command's answer in place of the JSON.
  auto value = preferences.to_json();
  if (!value) return value.error();
  return *value;
}

}  // namespace

CommandResult get_recording_preferences(CommandContext& context) {
  return preferences_answer(load_recording_preferences_or_defaults(context.app()));
}

CommandResult set_recording_preferences(CommandContext& context) {
  auto preferences = context.arg<RecordingPreferences>("preferences");
  if (!preferences) return preferences.error();
  if (auto saved = save_recording_preferences(context.app(), *preferences); !saved)
    return fail("Failed to save recording preferences: " + saved.error_text());
  copy_switches(context, *preferences);
  return nlohmann::json(nullptr);
}

CommandResult set_recordings_folder(CommandContext& context) {
  auto folder = context.arg<std::string>("folder");
  if (!folder) return folder.error();
  // Starts from the loaded preferences so that the save changes the folder alone and writes the
  // other fields back as loaded.
  auto preferences = load_recording_preferences_or_defaults(context.app());
  preferences.save_folder = std::filesystem::path(*folder);
  VL_TRY(save_recording_preferences(context.app(), preferences));
  copy_switches(context, preferences);
  // Loads again, so the page sees what the store now yields rather than the struct just written.
  return preferences_answer(load_recording_preferences_or_defaults(context.app()));
}

CommandResult get_default_recordings_folder_path(CommandContext&) {
  return nlohmann::json(default_recordings_folder().string());
}

CommandResult open_recordings_folder(CommandContext& context) {
  const auto preferences = load_recording_preferences_or_defaults(context.app());
  // Only success or failure is taken from this check; the path opened below is `save_folder`
  // itself.
  if (auto usable = resolve_recordings_folder(preferences); !usable)
    return fail("Failed to access recordings folder: " + usable.error_text());
  VL_TRY(process::open_folder(context.app().try_state<process::SystemOpener>(), preferences.save_folder));
  log::info(kTarget, "Opened recordings folder: {}", preferences.save_folder.string());
  return nlohmann::json(nullptr);
}

CommandResult select_recording_folder(CommandContext&) {
  // The page has the folder dialog; it stores the choice with set_recordings_folder.
  log::warn(kTarget, "Folder selection not yet implemented - using dialog plugin");
  return nlohmann::json(nullptr);
}

}  // namespace vl::audio
