/*
 * Takes a start request from either entry point to a published, running recording. Each entry
 * point copies the hooks, takes the lifecycle lock through begin_start(), settles the devices and
 * hands a fresh manager to run_start(), while its local lock keeps other starts and stops out
 * until it returns. run_start() connects the callbacks before capture begins and publishes the
 * manager and the flag only once capture has succeeded. The error callback leads the other way:
 * when the error policy ends capture, it schedules a normal stop on a service thread.
 */
#include "recording/recording_start.hpp"

#include "database/repositories/made_folder.hpp"
#include "recording/startup_cleanup.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "audio/devices/discovery.hpp"
#include "recording/auto_stop.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_service.hpp"
#include "recording/ordered_stop.hpp"
#include "shell/app.hpp"
#include "support/debug_quoted.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::recording_commands";

// Log form of an optional text: an absent value reads None, a present one is quoted inside
// Some(...), so an empty name can be told from a missing one.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quoted(*value)) : "None";
}

void skipped(std::string_view what) { log::warn(kTarget, "⚠️ {} is not connected; skipped", what); }

// Once the error policy has stopped capture, the recording is ended through the normal stop, so
// the interface learns of it and the audio captured so far is saved. Runs off the capture thread.
void stop_after_capture_failure(RecordingService& service, shell::App& app, std::weak_ptr<RecordingState> failed) {
  {
    // This runs some time after the failure, so the slot may by now be empty or hold another
    // recording. Comparing the state pointers keeps an old failure from ending a newer recording.
    // The block releases the slot's lock before the stop below begins.
    auto held = service.manager.lock();
    auto state = failed.lock();
    if (!held || !state || held->state() != state) return;
  }
  log::error(kTarget, "Audio capture stopped after repeated or serious errors; stopping the recording");
  if (auto stopped = stop_recording_and_save(service, app, RecordingArgs{}, service.hooks()); !stopped)
    log::error(kTarget, "Failed to stop the recording after audio errors: {}", stopped.error_text());
}

// Builds the callback that the state itself will store. It holds the state weakly, because a
// shared pointer would make the state own itself through its callback and never be freed.
// `service` and `app` are held by reference and must outlive the callback and the background job.
RecordingErrorCallback error_callback(RecordingService& service, shell::App& app,
                                      const std::shared_ptr<RecordingState>& state) {
  std::weak_ptr<RecordingState> weak = state;
  // Shared, because std::function copies its captures: with a plain flag each copy of the callback
  // could request its own stop.
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  return [&service, &app, weak, stop_requested, emit = recording_error_emitter(app)](AudioErrorType kind) {
    emit(kind);
    auto s = weak.lock();
    if (!s) return;
    // The policy stops the state before this call, or right after it at the total limit.
    const bool capture_stopped = !s->is_recording() || s->error_count() >= kMaxTotalErrors;
    // The order of the two tests matters: errors that leave capture running do not touch the flag,
    // and of those that find it stopped only the first gets past exchange() and schedules the
    // stop.
    if (!capture_stopped || stop_requested->exchange(true)) return;
    // The callback runs inside report_audio_error() with the state's callback mutex held, so the
    // stop is left to another thread. Once the service is shutting down the job is refused and
    // nothing runs.
    service.run_in_background(
        [&service, &app, weak](std::stop_token) { stop_after_capture_failure(service, app, weak); });
  };
}

// Either reference may be null: parse_device() gives that for an absent name, and
// choose_system_device() when no output device can be found.
struct Devices {
  AudioDeviceRef microphone;
  AudioDeviceRef system;
};

// Steps from the preferences on; `lifecycle` is held throughout.
Status run_start(RecordingService& service, shell::App& app, const RecordingHooks& hooks,
                 std::unique_ptr<RecordingManager> manager,
                 const RecordingPreferences& preferences, Devices devices, const std::optional<std::string>& meeting,
                 std::string_view message, nlohmann::json device_names) {
  manager->saver().set_recordings_folder(preferences.save_folder);
  const std::string name = meeting.value_or(default_meeting_name());

  // Only the interface's title becomes prompt context, never the generated name.
  if (hooks.set_whisper_context_bias) hooks.set_whisper_context_bias(meeting);
  else skipped("The Whisper context bias");
  // A hook that is not connected costs a warning, not the start. Only the readiness check in
  // begin_start() treats a missing hook as a refusal.
  if (hooks.set_vocabulary_bias) hooks.set_vocabulary_bias(app);
  else skipped("The Whisper vocabulary bias");
  if (hooks.clear_auto_language_lock) hooks.clear_auto_language_lock();
  else skipped("The Whisper auto-language lock");

  manager->saver().set_meeting_name(name);
  // The callbacks are set before start_recording() so that an error or a saving change in the
  // first moments of capture already reaches the interface.
  manager->state()->set_error_callback(error_callback(service, app, manager->state()));
  manager->saver().set_checkpoint_error_callback(
      [&app](const std::string& text) { app.emit("recording-error", nlohmann::json(text)); });
  manager->saver().set_saving_callback(
      [&app](bool saving, double at_seconds, const std::string& text, const char* track) {
        app.emit("recording-saving",
                 {{"saving", saving}, {"at_seconds", at_seconds}, {"message", text}, {"track", track}});
      });

  // The library records the folder as the program's own before it exists: a kill at any point
  // leaves no folder of the recorder's that the library does not know.
  manager->saver().set_folder_claim(made_folder_claim(app, database::kMadeByRecorder));
  auto segments = manager->start_recording(
      devices.microphone, devices.system,
      {preferences.auto_save, preferences.transcribe_microphone, preferences.transcribe_system_audio});
  // A failure leaves here before the slot, the flag and the auto-stop state are touched, so the
  // service still looks idle and the local manager is simply destroyed.
  if (!segments) return fail(fmt::format("Failed to start recording: {}", segments.error_text()));
  // Fetched now because `manager` is empty once it has been moved into the slot below.
  auto transcripts = manager->saver().transcript_channel();

  // The replaced manager (normally none) is destroyed outside the slot's lock.
  auto previous = service.manager.replace(std::move(manager));
  previous.reset();
  log::info(kTarget, "🔍 Setting IS_RECORDING to true and resetting SPEECH_DETECTED_EMITTED");
  // Raised after the slot is filled, so code that sees the flag turn true finds the new manager
  // already in place.
  service.is_recording.store(true);
  if (hooks.reset_speech_detected) hooks.reset_speech_detected();
  else skipped("The speech-detected flag");

  arm_auto_stop(service, app);

  if (hooks.spawn_transcription) {
    // When the hook gives back no task, transcription_task keeps what it held before.
    if (auto task = hooks.spawn_transcription(app, *segments, std::move(transcripts)))
      service.transcription_task.set(std::move(task));
  } else {
    skipped("Transcription");
  }

  // Emitted after the slot, the flag and the watcher are set up, so a listener that asks about the
  // recording at once sees it running.
  app.emit("recording-started", {{"devices", std::move(device_names)}, {"message", message}, {"workers", 3}});
  refresh_tray_later(service, app, hooks);
  return ok();
}

// Steps 1 to 3 of both starts: the log line, the refusal and the readiness check.
Result<LifecycleLock> begin_start(RecordingService& service, shell::App& app, const RecordingHooks& hooks) {
  // try_start() does not wait: it comes back empty while another start or a stop holds the lock.
  // The flag covers the other case, a recording that is already running and whose start has long
  // released the lock. Reading it after taking the lock leaves no gap for a second start to slip
  // through.
  auto lifecycle = service.lifecycle.try_start();
  if (service.is_recording.load() || !lifecycle) return fail("Recording already in progress");
  Status ready = hooks.validate_transcription_ready ? hooks.validate_transcription_ready(app)
                                                    : fail("Transcription is not available in this build");
  if (!ready) {
    log::error(kTarget, "Model validation failed: {}", ready.error_text());
    nlohmann::json payload;
    payload["actionable"] = false;
    payload["error"] = ready.error_text();
    // The same reason goes out twice, bare in `error` and as a sentence here: "No model" becomes
    // "Recording cannot start: No model".
    payload["userMessage"] = fmt::format("Recording cannot start: {}", ready.error_text());
    app.emit("transcription-error", payload);
    return ready.error();
  }
  // Ownership of the lock passes to the caller, which keeps it in a local until its start returns.
  // The refusals above release it on leaving this function.
  return std::move(*lifecycle);
}

// An absent name is a success holding a null reference, not an error, so callers must test the
// Result for failure and the reference for presence separately.
Result<AudioDeviceRef> parse_device(const std::optional<std::string>& name, bool microphone) {
  if (!name) return AudioDeviceRef();
  auto parsed = parse_audio_device_name(*name);
  if (!parsed)
    return fail(microphone ? invalid_microphone_device(*name, parsed.error_text())
                           : invalid_system_device(*name, parsed.error_text()));
  return AudioDeviceRef(std::make_shared<const AudioDevice>(std::move(parsed).value()));
}

// A preference that parses is taken as it is; `host` is asked only for the default, when there is
// no preference or it does not parse. Having no microphone at all is an error that ends the start.
Result<AudioDeviceRef> choose_microphone(AudioHost& host, const std::optional<std::string>& preference) {
  if (preference) {
    log::info(kTarget, "🎤 Attempting to use preferred microphone: '{}'", *preference);
    auto parsed = parse_audio_device_name(*preference);
    if (parsed) {
      log::info(kTarget, "✅ Using preferred microphone: '{}'", parsed->name);
      return AudioDeviceRef(std::make_shared<const AudioDevice>(std::move(parsed).value()));
    }
    log::warn(kTarget, "⚠️ Preferred microphone '{}' not available: {}", *preference, parsed.error_text());
    log::warn(kTarget, "   Falling back to system default microphone...");
    auto fallback = default_input_device(host);
    if (!fallback) {
      log::error(kTarget, "❌ No microphone available (preferred and default both failed)");
      return fail(fmt::format(
          "No microphone device available. Preferred device '{}' not found, and default microphone unavailable: {}",
          *preference, fallback.error_text()));
    }
    log::info(kTarget, "✅ Using default microphone: '{}'", fallback->name);
    return AudioDeviceRef(std::make_shared<const AudioDevice>(std::move(fallback).value()));
  }
  log::info(kTarget, "🎤 No microphone preference set, using system default");
  auto fallback = default_input_device(host);
  if (!fallback) {
    log::error(kTarget, "❌ No default microphone available");
    return fail(fmt::format("No microphone device available: {}", fallback.error_text()));
  }
  log::info(kTarget, "✅ Using default microphone: '{}'", fallback->name);
  return AudioDeviceRef(std::make_shared<const AudioDevice>(std::move(fallback).value()));
}

// Returns a plain reference rather than a Result because a missing system device must not end the
// start: every failure here becomes a warning and, at worst, null.
AudioDeviceRef choose_system_device(AudioHost& host, const std::optional<std::string>& preference) {
  // `had_preference` changes only the wording of the warning, not which device is picked.
  auto use_default = [&host](bool had_preference) -> AudioDeviceRef {
    auto fallback = default_output_device(host);
    if (!fallback) {
      if (had_preference)
        log::warn(kTarget, "⚠️ No system audio available (preferred and default both failed): {}",
                  fallback.error_text());
      else
        log::warn(kTarget, "⚠️ No default system audio available: {}", fallback.error_text());
      log::warn(kTarget, "   Recording will continue with microphone only");
      return nullptr;
    }
    log::info(kTarget, "✅ Using default system audio: '{}'", fallback->name);
    return std::make_shared<const AudioDevice>(std::move(fallback).value());
  };
  if (!preference) {
    log::info(kTarget, "🔊 No system audio preference set, using system default");
    return use_default(false);
  }
  log::info(kTarget, "🔊 Attempting to use preferred system audio: '{}'", *preference);
  auto parsed = parse_audio_device_name(*preference);
  if (parsed) {
    log::info(kTarget, "✅ Using preferred system audio: '{}'", parsed->name);
    return std::make_shared<const AudioDevice>(std::move(parsed).value());
  }
  log::warn(kTarget, "⚠️ Preferred system audio '{}' not available: {}", *preference, parsed.error_text());
  log::warn(kTarget, "   Falling back to system default...");
  return use_default(true);
}

}  // namespace

// The hour is written without padding and the minute with two digits: tm_mon 2, day 5, 9 hours and
// 5 minutes give "Meeting, Mar 5 at 9:05".
std::string meeting_name_for(const std::tm& local) {
  // English month names whatever the process locale, like the rest of the interface's words.
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0. A value outside 0 to 11, such as 12, is shown as Jan instead of reading
  // past the end of the table.
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  return fmt::format("Meeting, {} {} at {}:{:02}", kMonths[static_cast<std::size_t>(month)], local.tm_mday,
                     local.tm_hour, local.tm_min);
}

std::string default_meeting_name() {
  const std::time_t now = std::chrono::system_clock::to_time_t(rt::default_clock().system_now());
  std::tm local{};
  // localtime_r fills the caller's own tm, where localtime would share one static buffer between
  // threads.
  localtime_r(&now, &local);
  return meeting_name_for(local);
}

Status start_recording_chosen_devices(shell::App& app, std::optional<std::string> microphone,
                                      std::optional<std::string> system, std::optional<std::string> meeting) {
  log::info(kTarget, "Starting recording with custom devices - Mic: {}, System: {}, Meeting: {}",
            debug_optional(microphone), debug_optional(system), debug_optional(meeting));
  auto service = find_recording_service(app);
  if (!service) return fail(kNoRecordingService);
  // One copy serves the validation and the steps of run_start(), so hooks edited meanwhile do not
  // mix with these. arm_auto_stop() reads the service's hooks again for its watcher.
  const RecordingHooks hooks = service->hooks();
  auto lifecycle = begin_start(*service, app, hooks);
  if (!lifecycle) return lifecycle.error();

  // Both names are checked before a manager is built. Each early return from here on also releases
  // the lifecycle lock held in `lifecycle`.
  auto mic = parse_device(microphone, true);
  if (!mic) return mic.error();
  auto sys = parse_device(system, false);
  if (!sys) return sys.error();
  auto host = app.try_state<AudioHost>();
  if (!host) return fail(kNoAudioHost);

  auto manager = std::make_unique<RecordingManager>(host, service->manager_env());
  const RecordingPreferences preferences = load_recording_preferences_or_defaults(app);
  nlohmann::json names = nlohmann::json::array(
      {microphone.value_or("Default Microphone"), system.value_or("Default System Audio")});
  return run_start(*service, app, hooks, std::move(manager), preferences, {*mic, *sys}, meeting,
                   "Recording started with custom devices and parallel processing", std::move(names));
}

Status start_recording_default_devices(shell::App& app, std::optional<std::string> meeting) {
  log::info(kTarget, "Starting recording with default devices - Meeting: {}", debug_optional(meeting));
  auto service = find_recording_service(app);
  if (!service) return fail(kNoRecordingService);
  const RecordingHooks hooks = service->hooks();
  auto lifecycle = begin_start(*service, app, hooks);
  if (!lifecycle) return lifecycle.error();

  auto host = app.try_state<AudioHost>();
  if (!host) return fail(kNoAudioHost);
  auto manager = std::make_unique<RecordingManager>(host, service->manager_env());
  const RecordingPreferences preferences = load_recording_preferences_or_defaults(app);
  // The microphone is required and its error ends the start, while `sys` below may be null and the
  // recording goes on without it.
  auto mic = choose_microphone(*host, preferences.preferred_mic_device);
  if (!mic) return mic.error();
  AudioDeviceRef sys = choose_system_device(*host, preferences.preferred_system_device);
  return run_start(*service, app, hooks, std::move(manager), preferences, {*mic, sys}, meeting,
                   "Recording started successfully with parallel processing",
                   nlohmann::json::array({"Default Microphone", "Default System Audio"}));
}

void arm_auto_stop(RecordingService& service, shell::App& app) {
  // Cleared before the new watcher exists, so it cannot act on the end time of an earlier meeting.
  service.auto_stop.scheduled_end.exchange(0);
  // fetch_add() returns the value before the step: 4 becomes 5 in the field, and adding 1 here
  // gives the new watcher that same 5. A watcher still holding 4 no longer matches and ends.
  const std::uint64_t generation = service.auto_stop.generation.fetch_add(1) + 1;
  // Uses the loader that can fail, not the one that fills in defaults, so an unreadable file does
  // not overwrite the last known choice.
  if (auto preferences = load_recording_preferences(app))
    service.auto_stop.on_silence.store(preferences->auto_stop_on_silence);
  else
    log::warn(kTarget, "Auto-stop: could not load preferences, keeping last setting: {}", preferences.error_text());
  // Looked up after the generation has moved on, so an older watcher is outdated even when no new
  // one can be started.
  auto watcher = service.hooks().run_auto_stop;
  if (!watcher) return skipped("The auto-stop watcher");
  // The job owns a copy of the hook, so a later update_hooks() does not affect a running watcher.
  // The stop token lets shutdown() ask the watcher to end before joining its thread.
  service.run_in_background([&app, generation, watcher](std::stop_token stop) { watcher(app, generation, stop); });
}

}  // namespace vl::audio
