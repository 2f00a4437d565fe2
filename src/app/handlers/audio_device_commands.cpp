/*
 * Answers the interface's questions about audio devices, system-audio monitoring, permissions and
 * call offers. Device commands go through host_of to the AudioHost registered with the App and
 * fail with one shared text when there is none. The three monitoring commands share a slot held
 * for the App, whose optional detector is both the running monitor and the record that one runs;
 * its mutex is taken before each look or change. Several permission commands do no work and return
 * a fixed answer. The call-offer commands treat a missing detector as having no offer, not as an
 * error.
 */
#include "app/handlers/audio_device_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/devices/discovery.hpp"
#include "audio/devices/meeting_app_detector.hpp"
#include "audio/devices/system_detector.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

// Turns a missing host into an error, so that callers can pass host.error() on and otherwise
// dereference twice: once for the Result, once for the shared pointer.
Result<std::shared_ptr<AudioHost>> host_of(CommandContext& context) {
  auto host = context.app().try_state<AudioHost>();
  if (!host) return fail(kNoAudioHost);
  return host;
}

}  // namespace

CommandResult get_audio_devices(CommandContext& context) {
  auto host = host_of(context);
  if (!host) return host.error();
  auto devices = list_audio_devices(**host);
  if (!devices) return fail(fmt::format("Failed to list audio devices: {}", devices.error_text()));
  // Started as an array and not as a null value, so that a machine without devices answers [] and
  // the page can still loop over it.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : *devices) out.push_back(d);
  return out;
}

CommandResult trigger_microphone_permission(CommandContext& context) {
  auto host = host_of(context);
  if (!host) return host.error();
  return nlohmann::ordered_json(trigger_audio_permission(**host));
}

CommandResult echo_cancellation_supported(CommandContext&) { return nlohmann::ordered_json(false); }

CommandResult get_system_audio_monitoring_status(CommandContext& context) {
  auto slot = system_audio_detector_state(context.app());
  // The commands may run at the same time, and start and stop change the optional under this same
  // mutex; reading it without the lock would be a data race.
  std::lock_guard lock(slot->mutex);
  return nlohmann::ordered_json(slot->detector.has_value());
}

CommandResult start_system_audio_monitoring(CommandContext& context) {
  auto slot = system_audio_detector_state(context.app());
  std::lock_guard lock(slot->mutex);
  // The test and the assignment below happen under one lock, so two starts at once cannot both
  // find the slot empty: the second gets this error.
  if (slot->detector) return fail("System audio monitoring is already active");
  SystemAudioDetector detector;
  // The callback outlives this call, so it captures the App's address and not the context. The App
  // must therefore live as long as the callback can be called.
  auto* app = &context.app();
  detector.start_monitoring(std::make_shared<std::function<void(const SystemAudioEvent&)>>(
      [app](const SystemAudioEvent& e) { on_system_audio_event(*app, e); }));
  // Filled only after start_monitoring has returned, so the status command, which waits for the
  // lock, does not report a detector that is still being started.
  slot->detector = detector;
  return nlohmann::ordered_json(nullptr);
}

CommandResult stop_system_audio_monitoring(CommandContext& context) {
  auto slot = system_audio_detector_state(context.app());
  std::lock_guard lock(slot->mutex);
  if (!slot->detector) return fail("System audio monitoring is not active");
  // Emptying the optional destroys the slot's detector and makes the status false, which lets a
  // later start pass its check.
  slot->detector.reset();
  return nlohmann::ordered_json(nullptr);
}

CommandResult check_system_audio_permissions_command(CommandContext& context) {
  auto host = host_of(context);
  if (!host) return host.error();
  // The answer is whether the output devices could be listed at all: an empty list still gives
  // true, and a failed listing gives false instead of an error.
  return nlohmann::ordered_json((*host)->output_devices().ok());
}

CommandResult list_system_audio_devices_command(CommandContext& context) {
  auto host = host_of(context);
  if (!host) return host.error();
  auto names = list_output_device_names(**host);
  if (!names) return fail(fmt::format("Failed to list system audio devices: {}", names.error_text()));
  return nlohmann::ordered_json(*names);
}

CommandResult start_system_audio_capture_command(CommandContext&) {
  return fail("Failed to start system audio capture: System audio capture not yet implemented for this platform");
}

CommandResult trigger_system_audio_permission_command(CommandContext&) {
  log::info("app_lib::audio::permissions", "System audio permissions not required on this platform");
  return nlohmann::ordered_json(true);
}

CommandResult check_screen_recording_permission_command(CommandContext&) { return nlohmann::ordered_json(true); }

CommandResult request_screen_recording_permission_command(CommandContext&) {
  return nlohmann::ordered_json(nullptr);
}

CommandResult get_meeting_call_offer(CommandContext& context) {
  auto detector = context.app().try_state<MeetingAppDetector>();
  // Null has two causes that the page cannot tell apart: no detector is registered, or it has no
  // open offer.
  auto offer = detector ? detector->open_offer() : std::nullopt;
  if (!offer) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(*offer);
}

CommandResult dismiss_meeting_call_offer(CommandContext& context) {
  // Declining without a detector does nothing and still succeeds, so a page may dismiss an offer
  // without asking first whether there is one.
  if (auto detector = context.app().try_state<MeetingAppDetector>()) detector->decline_offer(context.app());
  return nlohmann::ordered_json(nullptr);
}

std::span<const std::pair<std::string_view, CommandFn>> audio_device_commands() {
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"get_audio_devices", get_audio_devices},
      {"trigger_microphone_permission", trigger_microphone_permission},
      {"echo_cancellation_supported", echo_cancellation_supported},
      {"get_system_audio_monitoring_status", get_system_audio_monitoring_status},
      {"start_system_audio_monitoring", start_system_audio_monitoring},
      {"stop_system_audio_monitoring", stop_system_audio_monitoring},
      {"check_system_audio_permissions_command", check_system_audio_permissions_command},
      {"list_system_audio_devices_command", list_system_audio_devices_command},
      {"start_system_audio_capture_command", start_system_audio_capture_command},
      {"trigger_system_audio_permission_command", trigger_system_audio_permission_command},
      {"check_screen_recording_permission_command", check_screen_recording_permission_command},
      {"request_screen_recording_permission_command", request_screen_recording_permission_command},
      {"get_meeting_call_offer", get_meeting_call_offer},
      {"dismiss_meeting_call_offer", dismiss_meeting_call_offer},
  };
  return kCommands;
}

}  // namespace vl::audio
