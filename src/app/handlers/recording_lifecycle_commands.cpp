/*
 * Starts, stops, pauses and resumes a recording for the interface and answers questions about the
 * one that is running. The registered RecordingService is the shared state: its is_recording flag
 * guards start and stop, its hooks connect the tray and notifications, and its manager holds the
 * details of the current recording. Start and stop do the recording work first and see to tray and
 * notifications afterwards. The queries read the flag or lock the manager, and answer null, empty
 * or inactive values when there is no manager.
 */
#include "app/handlers/recording_lifecycle_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "recording/checkpoint_recovery.hpp"
#include "recording/pause_resume.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_start.hpp"
#include "recording/ordered_stop.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib";

using OptionalText = std::optional<std::string>;

// An empty optional means the interface named no device or meeting; the start functions decide
// what that leads to.
struct DeviceArgs {
  OptionalText microphone;
  OptionalText system;
  OptionalText meeting;
};

// With with_meeting false, a meetingName sent along is not even read, so a malformed one cannot
// fail the command.
Result<DeviceArgs> read_device_args(CommandContext& context, bool with_meeting) {
  auto microphone = context.optional_arg<std::string>("micDeviceName");
  if (!microphone) return microphone.error();
  auto system = context.optional_arg<std::string>("systemDeviceName");
  if (!system) return system.error();
  DeviceArgs args{*microphone, *system, std::nullopt};
  if (with_meeting) {
    auto meeting = context.optional_arg<std::string>("meetingName");
    if (!meeting) return meeting.error();
    args.meeting = *meeting;
  }
  return args;
}

nlohmann::ordered_json null_or(const OptionalText& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json done() { return nlohmann::ordered_json(nullptr); }

Result<std::shared_ptr<RecordingService>> service_of(CommandContext& context) {
  auto service = find_recording_service(context.app());
  if (!service) return fail(kNoRecordingService);
  return service;
}

}  // namespace

// Differs from the two commands below in that it refuses a second start itself, refreshes the tray
// and asks for the notification. Those steps come after the start has succeeded, so a failed start
// shows no notification.
CommandResult start_recording(CommandContext& context) {
  auto args = read_device_args(context, true);
  if (!args) return args.error();
  auto service = service_of(context);
  if (!service) return service.error();
  if ((*service)->is_recording.load()) return fail("Recording already in progress");
  shell::App& app = context.app();
  if (auto started = start_recording_chosen_devices(app, args->microphone, args->system, args->meeting); !started) {
    log::error(kTarget, "Failed to start audio recording: {}", started.error_text());
    return fail(fmt::format("Failed to start recording: {}", started.error_text()));
  }
  const RecordingHooks hooks = (*service)->hooks();
  refresh_tray_later(**service, app, hooks);
  // The recording is already running here, so a notification that fails or is not connected is
  // only logged and the command still succeeds.
  if (auto show = hooks.show_recording_started_notification) {
    if (auto shown = show(app, args->meeting); !shown)
      log::error(kTarget, "Failed to show recording started notification: {}", shown.error_text());
  } else {
    log::warn(kTarget, "⚠️ Notifications are not connected; no recording-started notification shown");
  }
  return done();
}

CommandResult start_recording_with_devices(CommandContext& context) {
  auto args = read_device_args(context, false);
  if (!args) return args.error();
  // The empty last argument is the meeting name. Refusing a second start is left to the called
  // function, since nothing is checked here.
  VL_TRY(start_recording_with_devices_body(context.app(), args->microphone, args->system, std::nullopt));
  return done();
}

CommandResult start_recording_with_devices_and_meeting(CommandContext& context) {
  auto args = read_device_args(context, true);
  if (!args) return args.error();
  VL_TRY(start_recording_with_devices_body(context.app(), args->microphone, args->system, args->meeting));
  return done();
}

// Stops and saves the recording, refreshes the tray, makes the save path's folder if that is
// allowed, and asks for the notification. An error about the folder therefore reaches the
// interface when the recording has already been stopped.
CommandResult stop_recording(CommandContext& context) {
  auto args = context.arg<RecordingArgs>("args");
  if (!args) return args.error();
  auto service = service_of(context);
  if (!service) return service.error();
  log::info(kTarget, "Attempting to stop recording...");
  // Stopping twice is not an error: the second call answers null and touches neither tray, folder
  // nor notification. The arguments are still read first, so malformed ones fail even then.
  if (!(*service)->is_recording.load()) {
    log::info(kTarget, "Recording is already stopped");
    return done();
  }
  shell::App& app = context.app();
  const RecordingHooks hooks = (*service)->hooks();
  if (auto stopped = stop_recording_and_save(**service, app, *args, hooks); !stopped) {
    log::error(kTarget, "Failed to stop audio recording: {}", stopped.error_text());
    // The tray is refreshed on failure too, because the attempt may have changed the recording's
    // state.
    refresh_tray_later(**service, app, hooks);
    return fail(fmt::format("Failed to stop recording: {}", stopped.error_text()));
  }
  refresh_tray_later(**service, app, hooks);

  // Only a recordings folder is made for the save path: the stop names no other folder to create.
  const std::filesystem::path parent = std::filesystem::path(args->save_path).lexically_normal().parent_path();
  std::error_code ec;
  const auto roots = recordings_roots(app);
  // The folder must be a recordings root itself, not one below it. With the root /data/rec, the
  // path /data/rec/x/../a.wav has the parent /data/rec and passes, while /data/rec/sub/a.wav has
  // the parent /data/rec/sub and does not. The second comparison lets a root match when the two
  // are spelled differently but resolve to the same place.
  const bool recordings = parent.is_absolute() && std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
    return root.lexically_normal() == parent || fs::resolved(root) == fs::resolved(parent);
  });
  // A refused folder only earns a warning, and the stop still succeeds. A bare file name such as
  // a.wav has an empty parent and skips both branches.
  if (!parent.empty() && !recordings) {
    log::warn(kTarget, "Access to {} is not allowed: the save path's folder is not a recordings folder; none is made",
              parent.string());
  } else if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    log::info(kTarget, "Creating directory: {}", parent.string());
    // Sets ec anew, so an error left by the exists check does not count as a failure to create.
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      const auto message = fmt::format("Failed to create save directory: {}", ec.message());
      log::error(kTarget, "{}", message);
      return fail(message);
    }
  }

  if (auto show = hooks.show_recording_stopped_notification) {
    if (auto shown = show(app); !shown)
      log::error(kTarget, "Failed to show recording stopped notification: {}", shown.error_text());
  } else {
    log::warn(kTarget, "⚠️ Notifications are not connected; no recording-stopped notification shown");
  }
  return done();
}

CommandResult pause_recording_command(CommandContext& context) {
  VL_TRY(pause_recording(context.app()));
  return done();
}

CommandResult resume_recording_command(CommandContext& context) {
  VL_TRY(resume_recording(context.app()));
  return done();
}

// Reads the service's flag alone, so it can answer without locking the manager.
CommandResult is_recording_command(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  return nlohmann::ordered_json((*service)->is_recording.load());
}

CommandResult is_recording_paused_command(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  return nlohmann::ordered_json(is_recording_paused(**service));
}

CommandResult get_recording_meeting_name(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  auto held = (*service)->manager.lock();
  // Null covers two cases the interface cannot tell apart: no manager, and a recording without a
  // meeting name.
  return null_or(held ? held->saver().meeting_name() : std::nullopt);
}

CommandResult get_meeting_folder_path(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  auto held = (*service)->manager.lock();
  std::optional<std::filesystem::path> folder = held ? held->saver().meeting_folder() : std::nullopt;
  // The path is repaired because nlohmann::json throws by default when it writes out text that is
  // not valid UTF-8. The answer may then differ from the real path in the replaced bytes.
  return null_or(folder ? OptionalText(text::repair_utf8(folder->string())) : std::nullopt);
}

CommandResult get_transcript_history(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  std::vector<TranscriptFileSegment> segments;
  {
    // The block ends the hold on the manager before the segments are turned into JSON, so a long
    // history does not keep it longer than the fetch needs. Without a manager the list stays
    // empty.
    auto held = (*service)->manager.lock();
    if (held) segments = held->saver().get_transcript_segments();
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : segments) list.push_back(s.to_json());
  return list;
}

// Both branches must write the same seven keys, since the interface gets one shape whether or not
// a manager exists. ordered_json keeps them in the order of assignment, which is alphabetical in
// both.
CommandResult get_recording_state(CommandContext& context) {
  auto number_or_null = [](std::optional<double> v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  auto service = service_of(context);
  if (!service) return service.error();
  // Comes from the service's flag and not from the manager's state, so is_recording and is_active
  // have different sources and may differ.
  const bool is_recording = (*service)->is_recording.load();
  nlohmann::ordered_json j;
  auto held = (*service)->manager.lock();
  if (!held) {
    j["active_duration"] = nullptr;
    j["current_pause_duration"] = nullptr;
    j["is_active"] = false;
    j["is_paused"] = false;
    j["is_recording"] = is_recording;
    j["recording_duration"] = nullptr;
    // Zero and not null, unlike the other durations: total_pause_duration is a plain number in
    // both branches.
    j["total_pause_duration"] = 0.0;
    return j;
  }
  const RecordingState& state = *held->state();
  // Read once and used for two fields, so is_active and is_paused are never both true. A paused
  // recording gives is_active false and is_paused true.
  const bool paused = state.is_paused();
  j["active_duration"] = number_or_null(state.active_duration());
  j["current_pause_duration"] = number_or_null(state.current_pause_duration());
  j["is_active"] = state.is_recording() && !paused;
  j["is_paused"] = paused;
  j["is_recording"] = is_recording;
  j["recording_duration"] = number_or_null(state.recording_duration());
  j["total_pause_duration"] = state.total_pause_duration();
  return j;
}

std::span<const std::pair<std::string_view, CommandFn>> recording_lifecycle_commands() {
  // Static because the returned span only points to it. Some names drop the _command ending of
  // their function, as with pause_recording, whose plain name already belongs to the function the
  // handler calls.
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"start_recording", start_recording},
      {"start_recording_with_devices", start_recording_with_devices},
      {"start_recording_with_devices_and_meeting", start_recording_with_devices_and_meeting},
      {"stop_recording", stop_recording},
      {"pause_recording", pause_recording_command},
      {"resume_recording", resume_recording_command},
      {"is_recording", is_recording_command},
      {"is_recording_paused", is_recording_paused_command},
      {"get_recording_meeting_name", get_recording_meeting_name},
      {"get_meeting_folder_path", get_meeting_folder_path},
      {"get_transcript_history", get_transcript_history},
      {"get_recording_state", get_recording_state},
  };
  return kCommands;
}

}  // namespace vl::audio
