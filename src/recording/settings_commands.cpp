/*
 * Gathers the command handlers declared by the included recording headers into one table of name
 * and function pairs. No command runs here: the caller receives the table as a span and picks the
 * handlers out of it by name.
 */
#include "recording/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "recording/auto_stop_watcher.hpp"
#include "recording/backend_commands.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/device_commands.hpp"
#include "recording/preferences_commands.hpp"

namespace vl::audio {

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid. A plain local array would leave the span dangling.
std::span<const std::pair<std::string_view, CommandFn>> recording_settings_commands() {
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"auto_stop_set_scheduled_end", auto_stop_set_scheduled_end},
      {"get_recording_preferences", get_recording_preferences},
      {"set_recording_preferences", set_recording_preferences},
      {"set_recordings_folder", set_recordings_folder},
      {"get_default_recordings_folder_path", get_default_recordings_folder_path},
      {"open_recordings_folder", open_recordings_folder},
      {"select_recording_folder", select_recording_folder},
      {"get_audio_backend_info", get_audio_backend_info},
      {"get_available_audio_backends", get_available_audio_backends},
      {"get_current_audio_backend", get_current_audio_backend},
      {"set_audio_backend", set_audio_backend},
      {"has_audio_checkpoints", has_audio_checkpoints_command},
      {"cleanup_checkpoints", cleanup_checkpoints_command},
      {"recover_audio_from_checkpoints", recover_audio_from_checkpoints_command},
      {"poll_audio_device_events", poll_audio_device_events},
      {"get_reconnection_status", get_reconnection_status},
      {"attempt_device_reconnect", attempt_device_reconnect_command},
      {"get_active_audio_output", get_active_audio_output},
  };
  // The span takes its length from the array, so a new row needs no count changed.
  return kCommands;
}

}  // namespace vl::audio
