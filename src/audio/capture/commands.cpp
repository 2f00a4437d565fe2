/*
 * Translates the interface's level-meter commands into calls on the microphone level monitor. The
 * monitor is reached through static functions and a global flag, so the handlers keep no state of
 * their own and all callers share one monitor. Failures come back as text with a prefix naming the
 * action.
 */
#include "audio/capture/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/capture/simple_level_monitor.hpp"
#include "support/log.hpp"

namespace vl::audio {

app::CommandResult start_audio_level_monitoring(app::CommandContext& context) {
  auto names = context.arg<std::vector<std::string>>("deviceNames");
  if (!names) return names.error();
  log::info("app_lib", "Starting audio level monitoring for devices: {}", fmt::format("{::?}", *names));
  // An empty list leaves this unset, which the monitor receives in place of a name; names after
  // the first are logged but not used.
  std::optional<std::string> first;
  if (!names->empty()) first = names->front();
  if (auto started = MicrophoneLevelMonitor::start(context.app(), first); !started)
    return fail(fmt::format("Failed to start audio level monitoring: {}", started.error_text()));
  return nlohmann::ordered_json(nullptr);
}

app::CommandResult stop_audio_level_monitoring(app::CommandContext&) {
  log::info("app_lib", "Stopping audio level monitoring");
  if (auto stopped = MicrophoneLevelMonitor::stop(); !stopped)
    return fail(fmt::format("Failed to stop audio level monitoring: {}", stopped.error_text()));
  return nlohmann::ordered_json(nullptr);
}

app::CommandResult is_audio_level_monitoring(app::CommandContext&) {
  return nlohmann::ordered_json(LEVEL_MONITOR_ACTIVE.load());
}

std::span<const std::pair<std::string_view, app::CommandFn>> audio_capture_commands() {
  // Static because the returned span only points at the table, which must outlive the call.
  static const std::pair<std::string_view, app::CommandFn> kCommands[] = {
      {"start_audio_level_monitoring", start_audio_level_monitoring},
      {"stop_audio_level_monitoring", stop_audio_level_monitoring},
      {"is_audio_level_monitoring", is_audio_level_monitoring},
  };
  return kCommands;
}

}  // namespace vl::audio
