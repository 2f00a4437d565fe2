/*
 * Turns five named commands into calls on two level monitors registered with the App, one for the
 * microphone and one for system audio. A start reads its argument, looks its monitor up with
 * try_state and hands it the App and a device name; a stop takes no argument. No running state is
 * kept here: is_audio_level_monitoring asks the microphone's monitor itself. Each command answers
 * a missing monitor with the same error text, and a start or stop that worked answers JSON null.
 */
#include "app/handlers/audio_capture_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "audio/capture/simple_level_monitor.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr const char* kNoLevelMonitor = "Audio level monitoring is not available in this build";

}  // namespace

CommandResult start_audio_level_monitoring(CommandContext& context) {
  auto names = context.arg<std::vector<std::string>>("deviceNames");
  if (!names) return names.error();
  log::info("app_lib", "Starting audio level monitoring for devices: {}", fmt::format("{::?}", *names));
  std::optional<std::string> first;
  // front() on an empty vector is undefined, so an empty list leaves `first` without a value,
  // while ["A", "B"] gives "A".
  if (!names->empty()) first = names->front();
  auto monitor = context.app().try_state<MicrophoneLevelMonitor>();
  // Tested before the first use, since try_state gives a null pointer when no monitor is
  // registered.
  if (!monitor) return fail(kNoLevelMonitor);
  if (auto started = monitor->start(context.app(), first); !started)
    return fail(fmt::format("Failed to start audio level monitoring: {}", started.error_text()));
  return nlohmann::ordered_json(nullptr);
}

CommandResult stop_audio_level_monitoring(CommandContext& context) {
  log::info("app_lib", "Stopping audio level monitoring");
  auto monitor = context.app().try_state<MicrophoneLevelMonitor>();
  if (!monitor) return fail(kNoLevelMonitor);
  if (auto stopped = monitor->stop(); !stopped)
    return fail(fmt::format("Failed to stop audio level monitoring: {}", stopped.error_text()));
  return nlohmann::ordered_json(nullptr);
}

// The system audio's meter: `deviceName` is an output device as a recording would capture it
// (none: the default output); it emits "system-audio-levels".
CommandResult start_system_level_monitoring(CommandContext& context) {
  auto name = context.optional_arg<std::string>("deviceName");
  // There are two layers here: a failed Result means the argument could not be read and ends the
  // command, while a good Result around an empty optional means no device was named, which is
  // passed on to the monitor as it is.
  if (!name) return name.error();
  log::info("app_lib", "Starting system audio level monitoring for {}", name->value_or("the default output"));
  auto monitor = context.app().try_state<SystemLevelMonitor>();
  if (!monitor) return fail(kNoLevelMonitor);
  if (auto started = monitor->start(context.app(), *name); !started)
    return fail(fmt::format("Failed to start system audio level monitoring: {}", started.error_text()));
  return nlohmann::ordered_json(nullptr);
}

CommandResult stop_system_level_monitoring(CommandContext& context) {
  log::info("app_lib", "Stopping system audio level monitoring");
  auto monitor = context.app().try_state<SystemLevelMonitor>();
  if (!monitor) return fail(kNoLevelMonitor);
  if (auto stopped = monitor->stop(); !stopped)
    return fail(fmt::format("Failed to stop system audio level monitoring: {}", stopped.error_text()));
  return nlohmann::ordered_json(nullptr);
}

CommandResult is_audio_level_monitoring(CommandContext& context) {
  auto monitor = context.app().try_state<MicrophoneLevelMonitor>();
  if (!monitor) return fail(kNoLevelMonitor);
  return nlohmann::ordered_json(monitor->active());
}

std::span<const std::pair<std::string_view, CommandFn>> audio_capture_commands() {
  // Static, because the returned span only points at the array and would dangle if the array ended
  // with the call.
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"start_audio_level_monitoring", start_audio_level_monitoring},
      {"stop_audio_level_monitoring", stop_audio_level_monitoring},
      {"is_audio_level_monitoring", is_audio_level_monitoring},
      {"start_system_level_monitoring", start_system_level_monitoring},
      {"stop_system_level_monitoring", stop_system_level_monitoring},
  };
  return kCommands;
}

}  // namespace vl::audio
