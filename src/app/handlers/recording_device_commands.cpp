/*
 * Answers the interface's questions about audio devices and carries out a manual reconnection.
 * Three of the handlers need the registered recording service and fail without it. The question
 * about the active output goes to the AudioHost instead, so it works without that service.
 */
#include "app/handlers/recording_device_commands.hpp"

#include <nlohmann/json.hpp>

#include "recording/device_status.hpp"
#include "recording/recording_service.hpp"

namespace vl::audio {

CommandResult poll_audio_device_events(CommandContext& context) {
  auto service = find_recording_service(context.app());
  if (!service) return fail(kNoRecordingService);
  return poll_device_event_answer(*service);
}

CommandResult get_reconnection_status(CommandContext& context) {
  auto service = find_recording_service(context.app());
  if (!service) return fail(kNoRecordingService);
  return reconnection_status_answer(*service);
}

CommandResult attempt_device_reconnect_command(CommandContext& context) {
  auto name = context.arg<std::string>("deviceName");
  if (!name) return name.error();
  auto type = context.arg<std::string>("deviceType");
  if (!type) return type.error();
  auto service = find_recording_service(context.app());
  if (!service) return fail(kNoRecordingService);
  // The service pointer and the name are moved into the call and must not be used after it. The
  // answer tells whether the device came back; an error is reported separately.
  auto reconnected = attempt_device_reconnect(std::move(service), std::move(*name), *type);
  if (!reconnected) return reconnected.error();
  return nlohmann::json(*reconnected);
}

CommandResult get_active_audio_output(CommandContext& context) {
  auto host = context.app().try_state<AudioHost>();
  // Carries the same prefix as a failed query below, so both failures read alike.
  if (!host) return fail("Failed to get audio output info: " + std::string(kNoAudioHost));
  auto info = active_audio_output(*host);
  if (!info) return fail("Failed to get audio output info: " + info.error_text());
  return info->to_json();
}

}  // namespace vl::audio
