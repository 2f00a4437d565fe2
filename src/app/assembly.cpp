/*
 * Builds the program's services, joins them through hooks, reports which joints are in place and
 * takes everything down again. assemble creates the services in the order they need one another,
 * registers many with the app for the command handlers, binds the commands, and leaves the
 * start-up and exit steps as functions in setup and exit for later. shutdown closes the sources of
 * new work first, then the model work through stop_model_work, then capture and recording, and the
 * general task pool last. stop_model_work is also an exit step of its own, so it can run before
 * shutdown does.
 */
#include "app/assembly.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "app/account_wiring.hpp"
#include "shell/desktop.hpp"
#include "app/sign_in_wiring.hpp"
#include "app/handlers/audio_capture_commands.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/pill.hpp"
#include "audio/capture/common.hpp"
#include "audio/capture/simple_level_monitor.hpp"
#include "app/handlers/audio_device_commands.hpp"
#include "audio/devices/host.hpp"
#include "audio/devices/meeting_app_detector.hpp"
#include "audio/devices/pulse_library.hpp"
#include "app/handlers/recording_lifecycle_commands.hpp"
#include "recording/lifecycle_wiring.hpp"
#include "app/handlers/recording_settings_commands.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recorded_meeting.hpp"
#include "app/handlers/recordings_library_commands.hpp"
#include "recording/recording_service.hpp"
#include "transcription/cloud_credentials.hpp"
#include "app/handlers/transcription_commands.hpp"
#include "app/handlers/transcription_settings_commands.hpp"
#include "transcription/transcription_service.hpp"
#include "transcription/vocabulary.hpp"
#include "transcription/transcript_config.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "app/handlers/meetings_audio_command.hpp"
#include "app/handlers/meetings_missing_command.hpp"
#include "app/console.hpp"
#include "app/database_startup.hpp"
#include "app/startup_notice.hpp"
#include "app/diarization_wiring.hpp"
#include "app/dictation_wiring.hpp"
#include "app/desktop_notices_wiring.hpp"
#include "app/modules_wiring.hpp"
#include "app/scheduler_wiring.hpp"
#include "app/webhooks_wiring.hpp"
#include "webhooks/service.hpp"
#include "app/handlers/diarization_run_command.hpp"
#include "diarization_models/diarization_service.hpp"
#include "dictation/model.hpp"
#include "dictation/sound.hpp"
#include "dictation/state.hpp"
#include "app/file_access.hpp"
#include "database/repositories/made_folder.hpp"
#include "recording/recordings_folder_policy.hpp"
#include "recording/meeting_folder_id.hpp"
#include "support/fs_util.hpp"
#include "app/import_wiring.hpp"
#include "import/import_service.hpp"
#include "import/media_library.hpp"
#include "app/handlers/file_commands.hpp"
#include "app/handlers/local_backend_commands.hpp"
#include "app/speech_wiring.hpp"
#include "app/builtin_models_wiring.hpp"
#include "app/links_wiring.hpp"
#include "app/meeting_audio.hpp"
#include "app/handlers/link_commands.hpp"
#include "app/tray_wiring.hpp"
#include "app/model_downloads.hpp"
#include "app/notification_wiring.hpp"
#include "notifications/desktop_notices.hpp"
#include "notifications/service.hpp"
#include "app/ui_language.hpp"
#include "app/handlers/database_commands.hpp"
#include "app/builtin_runtime_wiring.hpp"
#include "summary/summary_engine/builtin_generation.hpp"
#include "database/repositories/meeting.hpp"
#include "dictation/capture.hpp"
#include "database/startup.hpp"
#include "database/state.hpp"
#include "ollama/metadata.hpp"
#include "ollama/ollama_pull.hpp"
#include "app/handlers/onboarding_commands.hpp"
#include "openai/model_list.hpp"
#include "parakeet_engine/canary.hpp"
#include "app/handlers/parakeet_commands.hpp"
#include "parakeet_engine/service_models.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "runtime/program_closing.hpp"
#include "runtime/task_pool.hpp"
#include "app/handlers/provider_commands.hpp"
#include "app/handlers/summary_model_config_command.hpp"
#include "app/handlers/summary_commands.hpp"
#include "app/handlers/summary_settings_commands.hpp"
#include "summary/summary_service.hpp"
#include "summary/template_loader.hpp"
#include "support/allowed_cpus.hpp"
#include "support/log.hpp"
#include "support/onnx_runtime.hpp"
#include "support/secrets.hpp"
#include "support/damaged_files.hpp"
#include "support/store_file.hpp"
#include "support/system_opener.hpp"
#include "app/handlers/vantiro_account_commands.hpp"
#include "app/handlers/vantiro_calendar_commands.hpp"
#include "app/handlers/vantiro_service_commands.hpp"
#include "app/handlers/whisper_commands.hpp"
#include "vantiro/account_commands.hpp"
#include "vantiro/commands.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/scheduler.hpp"
#include "vantiro/scheduler_commands.hpp"
#include "vantiro/scheduler_state.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::app {
namespace {

// Checked at start, so that a missing, damaged or unfit library stops the start with the loader's
// own reason instead of failing the first recording, speech detection or speaker run; the check
// unmaps it again and the first engine that needs it loads it. The bridge already answers while
// this runs.
Status load_speech_runtime(OnnxRuntime& runtime, const std::filesystem::path& library) {
  // With an error code the check does not throw; a folder, or a path that cannot be examined, also
  // counts as no regular file and ends here.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec))
    return fail(fmt::format("Failed to load ONNX Runtime from {}: the file does not exist", library.string()));
  // Runs after the file check so that an absent library is reported by its path, and a present but
  // unfit one by the loader's reason.
  VL_TRY(runtime.verify(library));
  log::info("app_lib", "Checked bundled ONNX Runtime at {}", library.string());
  return ok();
}

// The meeting-application detection reads the recording flag, dictation's and the stored
// offering switch.
std::shared_ptr<audio::MeetingAppDetector> make_meeting_app_detector(std::shared_ptr<audio::RecordingService> recording,
                                                                     std::shared_ptr<StoreFiles> stores,
                                                                     std::function<bool()> dictating,
                                                                     std::shared_ptr<audio::PulseLibrary> sound) {
  audio::MeetingAppDetectionHooks detection;
  // The capture keeps the recording service alive for the detector, and the flag is read at each
  // call, so the answer is the state at that moment.
  detection.is_recording = [recording = std::move(recording)] { return recording->is_recording.load(); };
  detection.dictation_active = std::move(dictating);
  // The preferences are loaded again at each call, so a changed switch counts without rebuilding
  // the detector. A failed load is passed on as an error and not taken for "off".
  detection.offer_unscheduled_calls = [stores = std::move(stores)]() -> Result<bool> {
    auto preferences = audio::load_recording_preferences(*stores);
    if (!preferences) return preferences.error();
    return preferences->offer_unscheduled_calls;
  };
  // The inner function borrows the library from the outer one's capture, which holds it for as
  // long as the detector keeps this hook.
  detection.detect = [sound = std::move(sound)] {
    return audio::detect_meeting_apps([&sound] { return sound->scan_audio_sessions(); });
  };
  return std::make_shared<audio::MeetingAppDetector>(std::move(detection));
}

// Enough for two summaries, a pull and a question at once; further model work waits its turn.
std::size_t model_work_threads() { return std::max<std::size_t>(4, allowed_cpus()); }
// One per CPU this process may use, at least 2.
std::size_t task_threads() { return std::max<std::size_t>(2, allowed_cpus()); }

// The file commands reach the running recording's folder and the folders of stored meetings the
// library records the program made; of the recordings folder nothing else, and no models folder
// (a model written there by a page would reach the engine).
std::shared_ptr<FileAccess> file_access_for(shell::App& app, std::shared_ptr<audio::RecordingService> recording) {
  using Paths = std::vector<std::filesystem::path>;
  // The roots are given as functions of the requested path and not as a fixed list, because the
  // running recording changes and the database opens after this is built.
  auto files = std::make_shared<FileAccess>();
  files->add_root_source([recording = std::move(recording)](const std::filesystem::path&) {
    // The lock keeps the manager alive while its folder is read. With no manager, or no meeting
    // folder yet, the source offers nothing.
    auto held = recording->manager.lock();
    std::optional<std::filesystem::path> folder = held ? held->saver().meeting_folder() : std::nullopt;
    return folder ? Paths{*folder} : Paths{};
  }, /*made=*/true);
  // Of the library's meetings, only the folders it records the program made.
  files->add_root_source([&app](const std::filesystem::path& target) {
    // Every early return hands back this empty list, so a library that is not open or cannot be
    // read grants no folder.
    Paths out;
    auto state = app.try_state<database::AppState>();
    if (!state) return out;
    auto folders = database::stored_made_folders(state->db_manager.pool());
    if (!folders) return out;
    for (const auto& folder : *folders) {
      const std::filesystem::path path(folder);
      const auto plain = path.lexically_normal();
      // A stored folder is offered only if the target is that folder or lies inside it. The
      // comparison uses the normalized form: a stored /rec/a/../b covers /rec/b/audio.wav but not
      // /rec/bc. A relative entry is passed over, as its meaning would depend on the working
      // directory.
      if (path.is_absolute() && (target == plain || fs::strictly_inside(target, plain))) out.push_back(path);
    }
    return out;
  }, /*made=*/true);
  return files;
}

}  // namespace

// Runs as the exit's stop_work step and again from shutdown, so the calls in it must bear
// repetition. Each owner is tested first because assemble can return early and leave later members
// null.
void Assembly::stop_model_work() {
  // Before the database closes: what a transcription service still owes a stopped recording is
  // written as cut off by the program's end.
  if (recording) recording->late_answers.shutdown(audio::kLateAnswersBound);
  if (dictation_model) dictation_model->stop();
  if (retranscriptions) retranscriptions->shutdown();
  // Cancels through the functions that assemble registered with the tracked download commands,
  // which reach the engine of the speech service concerned.
  if (model_downloads) model_downloads->cancel_all();
  if (diarization) diarization->stop_downloads();
  if (diarization_runs) diarization_runs->stop();
  // The file import's shutdown also cancels the import a link import handed its file to.
  if (imports) imports->shutdown();
  if (link_imports) link_imports->shutdown();
  if (ollama_pulls) ollama_pulls->shutdown();
  if (summary) summary->shutdown();
  if (webhooks) webhooks->shutdown();
  if (account_commands) account_commands->shutdown();
  // Ends a web sign-in that waits for the browser or the login window, and the module tasks.
  if (modules) modules->shutdown();
  if (builtin_runtime) builtin_runtime->stop();
  if (local_backend) local_backend->stop();
  // Comes last because the summary service and the imports run their jobs on this pool. Their
  // owners are told to stop first, so that the pool does not wait for work nobody has cancelled.
  if (model_work) model_work->shutdown();
}

// The order matters: what can start new work goes first, what carries work out goes last. As in
// stop_model_work, the null tests let this run after an assembly that stopped halfway.
void Assembly::shutdown() {
  // Before the task pool: a paste-last press starts a task. Its end closes the action channel.
  if (dictation_hotkeys) dictation_hotkeys->shutdown();
  if (dictation) dictation->shutdown();
  if (dictation_state) dictation_state->stop();
  // The tray, the notices and the scheduler can ask for recordings or other work, so they close
  // before the services that would have to do it.
  if (tray) tray->shutdown();
  if (launcher_entry) launcher_entry->shutdown();
  if (desktop_notices) desktop_notices->shutdown();
  if (scheduler_runner) scheduler_runner->shutdown();
  if (dictation_sound) dictation_sound->stop();
  // Settles the late answers of stopped recordings and ends the model jobs while the recording
  // service and the task pool still exist.
  stop_model_work();
  if (level_monitor) {
    // A monitor that fails to stop is logged and passed over, since the steps after it must still
    // run.
    if (auto stopped = level_monitor->stop(); !stopped) log::error("app_lib", "{}", stopped.error_text());
  }
  if (system_level_monitor) {
    if (auto stopped = system_level_monitor->stop(); !stopped) log::error("app_lib", "{}", stopped.error_text());
  }
  if (dictation_capture) dictation_capture->shutdown();
  if (meeting_apps) meeting_apps->shutdown();
  // The late answers were already closed in stop_model_work; this ends the service itself.
  if (recording) recording->shutdown();
  if (notifications) notifications->shutdown();
  if (console) console->release();
  // The task pool outlasts the services that post to it. The Ollama pulls, for one, were shut down
  // in stop_model_work before their threads go.
  if (tasks) tasks->shutdown();
}

// Lists each joint by name with whether it is filled, without calling any of them, so that an
// unfilled hook can be found by name. A new service or hook needs a line here, or its absence
// stays unnoticed.
std::vector<Assembly::Connection> Assembly::connections() const {
  std::vector<Connection> out;
  // The conversion to bool asks a function object whether it holds a target: an empty
  // std::function gives false, and one that holds a lambda gives true, whatever the lambda would
  // return.
  auto add = [&out](std::string_view name, const auto& fn) { out.push_back({name, static_cast<bool>(fn)}); };
  add("setup.load_speech_runtime", setup.load_speech_runtime);
  add("setup.start_meeting_scheduler", setup.start_meeting_scheduler);
  // Shared services are compared with nullptr instead of going through add, which is used for
  // callables.
  out.push_back({"onnx", onnx != nullptr});
  add("setup.init_dictation_at_startup", setup.init_dictation_at_startup);
  add("setup.prepare_dictation_pill_window", setup.prepare_dictation_pill_window);
  add("setup.poll_inbox_unread", setup.poll_inbox_unread);
  add("setup.run_meeting_app_detection", setup.run_meeting_app_detection);
  add("setup.create_system_tray", setup.create_system_tray);
  add("setup.init_notifications_at_startup", setup.init_notifications_at_startup);
  add("setup.set_whisper_models_directory", setup.set_whisper_models_directory);
  add("setup.whisper_init", setup.whisper_init);
  add("setup.set_parakeet_models_directory", setup.set_parakeet_models_directory);
  add("setup.parakeet_init", setup.parakeet_init);
  add("setup.init_diarization_models_dir", setup.init_diarization_models_dir);
  add("setup.restore_diarization_on_startup", setup.restore_diarization_on_startup);
  add("setup.init_builtin_model_manager_on_startup", setup.init_builtin_model_manager_on_startup);
  add("setup.check_store_files", setup.check_store_files);
  add("setup.initialize_database_on_startup", setup.initialize_database_on_startup);
  add("setup.init_bundled_templates_dir", setup.init_bundled_templates_dir);
  // The exit steps are listed like the start-up ones; assemble fills both near its end, so an
  // assembly that returned early shows them as false.
  add("exit.database_present", exit.database_present);
  add("exit.cleanup_database", exit.cleanup_database);
  add("exit.shutdown_sidecar", exit.shutdown_sidecar);
  add("exit.stop_recording", exit.stop_recording);
  add("exit.stop_work", exit.stop_work);
  out.push_back({"tasks", tasks != nullptr});
  out.push_back({"audio_host", audio_host != nullptr});
  out.push_back({"keys", keys != nullptr});
  out.push_back({"store_files", store_files != nullptr});
  out.push_back({"hosted_models", hosted_models != nullptr});
  out.push_back({"ollama_metadata", ollama_metadata != nullptr});
  out.push_back({"console", console != nullptr});
  out.push_back({"ui_language", ui_language != nullptr});
  out.push_back({"files", files != nullptr});
  out.push_back({"model_work", model_work != nullptr});
  out.push_back({"summary", summary != nullptr});
  out.push_back({"builtin_runtime", builtin_runtime != nullptr});
  out.push_back({"media", media != nullptr});
  out.push_back({"imports", imports != nullptr});
  out.push_back({"ollama_pulls", ollama_pulls != nullptr});
  out.push_back({"model_downloads", model_downloads != nullptr});
  out.push_back({"builtin_models", builtin_models != nullptr});
  out.push_back({"local_backend", local_backend != nullptr});
  out.push_back({"notifications", notifications != nullptr});
  out.push_back({"desktop_notices", desktop_notices != nullptr});
  // The hooks of a service are looked at only when the service exists. If it is null, the list
  // holds its own false entry and none for its hooks, so the length of the list varies.
  if (desktop_notices) {
    const notifications::DesktopNoticeConnections& d = desktop_notices->connections();
    add("desktop_notices.page_open", d.page_open);
    add("desktop_notices.show", d.show);
    add("desktop_notices.busy", d.busy);
    add("desktop_notices.start_recording", d.start_recording);
    add("desktop_notices.show_main_window", d.show_main_window);
  }
  out.push_back({"account_lock", account_lock != nullptr});
  out.push_back({"scheduler_slot", scheduler_slot != nullptr});
  out.push_back({"scheduler_runner", scheduler_runner != nullptr});
  out.push_back({"account_commands", account_commands != nullptr});
  if (account_commands) add("account_commands.sign_out_modules", account_commands->sign_out_modules);
  // Parts wired in files of their own append their entries themselves; they need the assembly for
  // its members and the list to add to.
  add_diarization_connections(*this, out);
  out.push_back({"retranscriptions", retranscriptions != nullptr});
  if (retranscriptions) {
    const auto& r = retranscriptions->hooks();
    add("retranscriptions.decode", r.env.decode);
    add("retranscriptions.detect_speech", r.env.detect_speech);
    // Within these hooks the engines' services are shared objects and the rest callables, hence
    // the two ways of testing them.
    out.push_back({"retranscriptions.whisper", r.env.whisper != nullptr});
    out.push_back({"retranscriptions.parakeet", r.env.parakeet != nullptr});
    add("retranscriptions.parakeet_available_model", r.env.parakeet_available_model);
    add("retranscriptions.account_auth", r.env.account_auth);
    add("retranscriptions.unload_model_after_batch", r.unload_model_after_batch);
  }
  out.push_back({"link_imports", link_imports != nullptr});
  if (link_imports) {
    const auto& l = link_imports->hooks();
    add("link_imports.try_claim", l.try_claim);
    add("link_imports.release", l.release);
    add("link_imports.cancel_requested", l.cancel_requested);
    add("link_imports.run_import_job", l.run_import_job);
  }
  add_dictation_connections(*this, out);
  add_webhook_connections(*this, out);
  add_module_connections(*this, out);
  out.push_back({"dictation_model", dictation_model != nullptr});
  if (dictation_model) {
    const dictation::DictationModelConnections& d = dictation_model->connections();
    add("dictation_model.parakeet_engine", d.parakeet_engine);
    add("dictation_model.whisper_engine", d.whisper_engine);
    add("dictation_model.parakeet_init", d.parakeet_init);
    add("dictation_model.recording_active", d.recording_active);
  }
  out.push_back({"dictation_sound", dictation_sound != nullptr});
  out.push_back({"dictation_hotkeys", dictation_hotkeys != nullptr});
  if (dictation_hotkeys) {
    // Taken by reference, as the hotkeys live on while the list is built. generation and busy are
    // pointers in this environment and are tested as such.
    const dictation::HotkeyEnvironment& h = dictation_hotkeys->environment();
    add("dictation_hotkeys.create_hook", h.create_hook);
    out.push_back({"dictation_hotkeys.generation", h.generation != nullptr});
    out.push_back({"dictation_hotkeys.busy", h.busy != nullptr});
    add("dictation_hotkeys.dictation_active", h.dictation_active);
    add("dictation_hotkeys.emit_dictation_cancelled", h.emit_dictation_cancelled);
    add("dictation_hotkeys.paste_last_dictation_result", h.paste_last_dictation_result);
    add("dictation_hotkeys.spawn", h.spawn);
  }
  out.push_back({"dictation_pill", dictation_pill != nullptr});
  out.push_back({"tray", tray != nullptr});
  out.push_back({"launcher_entry", launcher_entry != nullptr});
  out.push_back({"plugins.notifications", notification_plugin != nullptr});
  // The tray's hooks lead to recording, dictation and the main window. An empty one would show
  // only when its menu entry is used, so each is named here.
  if (tray) {
    const tray::TrayConnections& t = tray->connections();
    add("tray.recording_active", t.recording_active);
    add("tray.recording_paused", t.recording_paused);
    add("tray.onboarding_completed", t.onboarding_completed);
    add("tray.parakeet_has_available_models", t.parakeet_has_available_models);
    out.push_back({"tray.calendar", t.calendar != nullptr});
    add("tray.pause_recording", t.pause_recording);
    add("tray.resume_recording", t.resume_recording);
    add("tray.stop_recording", t.stop_recording);
    add("tray.open_external_url", t.open_external_url);
    add("tray.dictation_toggle", t.dictation_toggle);
    add("tray.paste_last_dictation", t.paste_last_dictation);
    add("tray.show_main_window", t.show_main_window);
    add("tray.spawn", t.spawn);
  }
  // These connections are filled from several places: assemble sets the endpoint test and
  // connect_account the account's credentials.
  if (summary) {
    add("summary.builtin_context_size", summary->connections.builtin_context_size);
    add("summary.is_account_inference_endpoint", summary->connections.is_account_inference_endpoint);
    add("summary.resolve_account_auth", summary->connections.resolve_account_auth);
    add("summary.builtin_generate", summary->connections.builtin_generate);
    add("summary.retire_builtin_runner", summary->connections.retire_builtin_runner);
  }
  out.push_back({"transcription", transcription != nullptr});
  if (transcription) {
    add("transcription.account_auth_resolver", transcription->account_auth_resolver());
    // Tests what the transcription service was given by connect_speech_engines, which is a
    // separate matter from whether the whisper and parakeet services exist.
    out.push_back({"transcription.whisper_engine", transcription->whisper_engine() != nullptr});
    out.push_back({"transcription.parakeet_engine", transcription->parakeet_engine() != nullptr});
  }
  out.push_back({"whisper", whisper != nullptr});
  if (whisper) {
    // A copy, so the three tests below look at one and the same set of connections.
    const whisper_engine::WhisperConnections w = whisper->connections();
    add("whisper.language_preference", w.language_preference);
    add("whisper.custom_vocabulary", w.custom_vocabulary);
    add("whisper.recording_vocabulary", w.recording_vocabulary);
  }
  out.push_back({"parakeet", parakeet != nullptr});
  if (parakeet) {
    const parakeet::ParakeetConnections p = parakeet->connections();
    add("parakeet.ui_language", p.ui_language);
    add("parakeet.vocabulary_corrections", p.vocabulary_corrections);
    add("parakeet.tray_menu_update", p.tray_menu_update);
  }
  out.push_back({"recording", recording != nullptr});
  out.push_back({"recordings_library", recordings_library != nullptr});
  out.push_back({"meeting_apps", meeting_apps != nullptr});
  if (meeting_apps) {
    add("meeting_apps.is_recording", meeting_apps->hooks().is_recording);
    add("meeting_apps.dictation_active", meeting_apps->hooks().dictation_active);
    add("meeting_apps.offer_unscheduled_calls", meeting_apps->hooks().offer_unscheduled_calls);
  }
  out.push_back({"batch_models", batch_models != nullptr});
  out.push_back({"level_monitor", level_monitor != nullptr});
  out.push_back({"system_level_monitor", system_level_monitor != nullptr});
  out.push_back({"dictation_capture", dictation_capture != nullptr});
  if (batch_models) {
    add("batch_models.is_recording", batch_models->hooks().is_recording);
    add("batch_models.unload_whisper", batch_models->hooks().unload_whisper);
    add("batch_models.unload_parakeet", batch_models->hooks().unload_parakeet);
  }
  // Everything below needs the recording service, and this return ends the list without it. An
  // entry that does not depend on recording must therefore be added above this line.
  if (!recording) return out;
  // Copied once, so that the whole run of entries describes one state of the hooks, even if
  // another part fills one meanwhile.
  const audio::RecordingHooks h = recording->hooks();
  add("recording.take_recording", h.take_recording);
  add("recording.clear_whisper_context", h.clear_whisper_context);
  add("recording.clear_recording_vocabulary", h.clear_recording_vocabulary);
  add("recording.transcript_provider", h.transcript_provider);
  add("recording.whisper_engine", h.whisper_engine);
  add("recording.parakeet_engine", h.parakeet_engine);
  add("recording.update_tray_menu", h.update_tray_menu);
  add("recording.store_meeting", h.store_meeting);
  add("recording.start_chosen_devices", h.start_chosen_devices);
  add("recording.start_default_devices", h.start_default_devices);
  add("recording.show_recording_started_notification", h.show_recording_started_notification);
  add("recording.show_recording_stopped_notification", h.show_recording_stopped_notification);
  add("recording.validate_transcription_ready", h.validate_transcription_ready);
  add("recording.set_whisper_context_bias", h.set_whisper_context_bias);
  add("recording.set_vocabulary_bias", h.set_vocabulary_bias);
  add("recording.clear_auto_language_lock", h.clear_auto_language_lock);
  add("recording.spawn_transcription", h.spawn_transcription);
  add("recording.reset_speech_detected", h.reset_speech_detected);
  add("recording.run_auto_stop", h.run_auto_stop);
  add("recording.tray.show_stopping", recording->tray_hooks().show_stopping);
  // The manager's environment gets its ONNX runtime in assemble; a recording manager made without
  // it would lack the shared library object.
  out.push_back({"recording.manager_env.onnx", recording->manager_env().onnx != nullptr});
  return out;
}

// Must run before the start-up steps, which it only stores. Members are filled from top to bottom,
// and many lambdas copy a shared pointer at the point where they are written, so moving a block
// above the member it captures would store a null pointer. An error from any VL_TRY leaves the
// assembly partly built, which shutdown allows for.
Status assemble(Assembly& a, shell::App& app) {
  // Peer calls whose owner has no cancel of their own end with the exit through it.
  app.manage(std::make_shared<rt::ProgramClosing>(rt::ProgramClosing{a.closing}));
  // One runtime object serves speech recognition, recording and the imports, and is the one the
  // start-up check verifies. Separate objects would each manage the library for themselves.
  a.onnx = std::make_shared<OnnxRuntime>();
  a.media = std::make_shared<import::MediaLibrary>();
  // On a single CPU this gives max(2, 1) = 2 threads, on twelve CPUs 12.
  a.tasks = std::make_shared<rt::TaskPool>(task_threads(), "task");
  a.sound_server = std::make_shared<audio::PulseLibrary>();
  // Both members share one object: the detector needs the sound server's session scan, while
  // devices, monitors and capture see it as the general host.
  a.audio_host = a.sound_server;
  app.manage(a.audio_host);
  // Made before the key store and the store files, which both receive it and so report damaged
  // files to the same place.
  a.damaged_files = std::make_shared<DamagedFiles>();
  app.manage(a.damaged_files);
  a.keys = std::make_shared<secrets::KeyStore>(secrets::KeyStoreOptions{.damaged = a.damaged_files});
  app.manage(a.keys);
  a.store_files = std::make_shared<StoreFiles>(a.damaged_files);
  app.manage(a.store_files);
  a.hosted_models = std::make_shared<openai::HostedModelCaches>();
  app.manage(a.hosted_models);
  a.ollama_metadata = std::make_shared<ollama::OllamaMetadataCaches>();
  app.manage(a.ollama_metadata);
  app.manage(std::make_shared<process::SystemOpener>("xdg-open", shell::display_available()));
  a.console = Console::for_this_desktop();
  app.manage(a.console);
  a.ui_language = std::make_shared<UiLanguage>();
  app.manage(a.ui_language);
  // Comes before the whisper service, whose connections below copy this pointer.
  a.transcription = std::make_shared<transcription::TranscriptionService>();
  app.manage(a.transcription);
  // The language and the recording vocabulary live in the transcription service, and these
  // functions fetch or set them when they are called. Whisper thus follows a changed preference
  // without being rebuilt.
  a.whisper = std::make_shared<whisper_engine::WhisperService>(whisper_engine::WhisperConnections{
      .language_preference = [t = a.transcription] { return t->language_preference(); },
      .custom_vocabulary = [](shell::App& app) { return audio::load_custom_vocabulary(app); },
      .recording_vocabulary = [t = a.transcription](std::vector<std::string> terms) {
        t->set_recording_vocabulary(std::move(terms));
      },
  });
  app.manage(a.whisper);
  // Constructed here but connected further down, because one of its connections needs the
  // recording service, which does not exist yet.
  a.parakeet = std::make_shared<parakeet::ParakeetService>(a.onnx);
  app.manage(a.parakeet);
  a.recording = std::make_shared<audio::RecordingService>();
  audio::RecordingManagerEnv recordings;
  recordings.onnx = a.onnx;
  // Set before the recording commands are bound, so that a manager created by a command finds the
  // runtime in its environment.
  a.recording->set_manager_env(std::move(recordings));
  // Dictation's state is made later; the assembly outlives the detector.
  a.meeting_apps = make_meeting_app_detector(a.recording, a.store_files,
                                             [&a] { return a.dictation_state && a.dictation_state->active(); }, a.sound_server);
  // Needs the detector and the transcription service to exist; the detector is passed as a plain
  // reference, and the assembly keeps it alive.
  audio::connect_recording_lifecycle(*a.recording, a.transcription, *a.meeting_apps);
  // Joins the two speech services to transcription and recording, so all four must have been made
  // by now.
  connect_speech_engines(*a.transcription, *a.recording, a.whisper, a.parakeet);
  app.manage(a.recording);
  app.manage(a.meeting_apps);
  // The recordings the folders hold as the program starts; later ones are this run's, which the
  // stop stores itself.
  a.recordings_library = audio::RecordingLibrary::at_startup(
      {audio::load_recording_preferences_or_defaults(*a.store_files).save_folder, audio::default_recordings_folder()});
  app.manage(a.recordings_library);
  // Done only now because the tray update below needs a weak pointer to the recording service.
  a.parakeet->connect(parakeet::ParakeetConnections{
      .ui_language = [ui = a.ui_language] { return ui->get(); },
      .vocabulary_corrections = [](const std::string& text, const std::vector<std::string>& terms) {
        return transcription::apply_vocabulary_corrections(text, terms);
      },
      // The tray's own rebuild after 100 ms on a thread of the recording service, through the
      // recording hooks the tray fills; weak, as those hooks hold this service.
      .tray_menu_update = [recording = std::weak_ptr<audio::RecordingService>(a.recording)](shell::App& app) {
        // Holds the service for the length of this call. If it has already gone at exit, the
        // update is dropped.
        auto held = recording.lock();
        if (!held) return;
        // Works on a copy, so the hook tested on the next line is the same one that is handed on
        // to the delayed refresh. The tray fills it later in assemble, hence the test for an empty
        // function.
        const audio::RecordingHooks hooks = held->hooks();
        if (hooks.update_tray_menu) audio::refresh_tray_later(*held, app, hooks);
      },
  });
  audio::BatchModelHooks batch;
  // Borrows the recording service by reference, unlike the two captures below, so the batch models
  // must not be used after the assembly has let the service go.
  batch.is_recording = [&recording = *a.recording] { return recording.is_recording.load(); };
  // The engine is asked for at the moment of unloading. It is null until the service has been
  // initialized, and then there is nothing to unload.
  batch.unload_whisper = [whisper = a.whisper] {
    if (auto engine = whisper->engine()) engine->unload_model();
  };
  batch.unload_parakeet = [parakeet = a.parakeet] {
    if (auto engine = parakeet->engine()) engine->unload_model();
  };
  a.batch_models = std::make_shared<audio::BatchModels>(std::move(batch));
  app.manage(a.batch_models);
  // Dictation gets functions and not engines, since the engines are created by the start-up steps
  // or by parakeet_init, after this line. Its recording flag is borrowed by reference, as for the
  // batch models.
  a.dictation_model = std::make_shared<dictation::DictationModel>(dictation::DictationModelConnections{
      .parakeet_engine = [parakeet = a.parakeet] { return parakeet->engine(); },
      .whisper_engine = [whisper = a.whisper] { return whisper->engine(); },
      .parakeet_init = [parakeet = a.parakeet] { return parakeet->init(); },
      .recording_active = [&recording = *a.recording] { return recording.is_recording.load(); },
  });
  app.manage(a.dictation_model);
  a.dictation_sound = std::make_shared<dictation::DictationSound>();
  app.manage(a.dictation_sound);
  // The two level monitors and the dictation capture all open their devices through the same host.
  a.level_monitor = std::make_shared<audio::MicrophoneLevelMonitor>(a.audio_host);
  app.manage(a.level_monitor);
  a.system_level_monitor = std::make_shared<audio::SystemLevelMonitor>(a.audio_host);
  app.manage(a.system_level_monitor);
  a.dictation_capture = std::make_shared<dictation::DictationCaptureService>(a.audio_host);
  app.manage(a.dictation_capture);
  // Needs the recording service for its first root; the database is looked up through the app when
  // a file is asked for.
  a.files = file_access_for(app, a.recording);
  app.manage(a.files);
  // A pool apart from the general tasks, so that long summaries and imports do not take the
  // threads short tasks need. With one CPU it has max(4, 1) = 4 threads, with twelve it has 12.
  a.model_work = std::make_shared<rt::TaskPool>(model_work_threads(), "model");
  // The service sees just a function that posts a job, and the capture keeps the pool alive as
  // long as the service can call it. The result of post is returned, so the service learns how the
  // posting went.
  a.summary = std::make_shared<summary::SummaryService>(
      [pool = a.model_work](std::function<void()> job) { return pool->post(std::move(job)); });
  a.summary->connections.is_account_inference_endpoint = transcription::is_vantiro_inference_endpoint;
  app.manage(a.summary);
  a.account_lock = std::make_shared<vantiro::AccountLock>();
  app.manage(a.account_lock);
  // Made, like the account lock, ahead of the runner and of the start-up step below, which copies
  // this pointer.
  a.scheduler_slot = std::make_shared<vantiro::SchedulerSlot>();
  app.manage(a.scheduler_slot);
  // Must come before setup.start_meeting_scheduler is filled: that lambda copies the runner and
  // dereferences it without a test.
  make_scheduler_runner(a, app);
  // Fills hooks inside the transcription and summary services, so both must exist.
  connect_account(a);
  connect_sign_in(app);
  connect_builtin_runtime(a);
  // Pulls run on the general task pool, not on the model pool, so a long download does not hold
  // back a summary.
  a.ollama_pulls = std::make_shared<ollama::OllamaPulls>(
      [pool = a.tasks](std::function<void()> task) { return pool->post(std::move(task)); });
  app.manage(a.ollama_pulls);
  // Needed by the speech download commands below, which are wrapped by tracked() while they are
  // bound.
  a.model_downloads = std::make_shared<ModelDownloads>();
  // Reads the options at this point, so a caller that wants others has to set them in the assembly
  // before calling assemble.
  a.local_backend = std::make_shared<local_backend::LocalBackendClient>(a.local_backend_options);
  a.retranscriptions = make_retranscription_runner(a);
  // The tray is connected after the speech and recording services, whose state its menu asks for.
  a.tray = connect_tray(a, app);
  // From here on a step can fail, and the first failure ends the assembly with that step's error.
  VL_TRY(wire_dictation(a, app));
  VL_TRY(wire_webhooks(a, app));
  VL_TRY(bind_scheduler_commands(a));

  // Each handler table below yields pairs of a command name and its function. The names are what
  // the pages call, so renaming one means changing its callers too.
  auto& c = a.commands;
  VL_TRY(c.bind("show_console", show_console));
  VL_TRY(c.bind("hide_console", hide_console));
  VL_TRY(c.bind("toggle_console", toggle_console));
  VL_TRY(c.bind("read_audio_file", read_audio_file));
  VL_TRY(c.bind("save_transcript", save_transcript));
  VL_TRY(c.bind("write_file_to_path", write_file_to_path));
  VL_TRY(c.bind("set_ui_locale", set_ui_locale));
  VL_TRY(c.bind("take_startup_notice", take_startup_notice));
  for (const auto& [name, fn] : onboarding::onboarding_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : database::database_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::audio_device_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::audio_capture_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::recording_settings_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::recording_lifecycle_commands()) VL_TRY(c.bind(name, fn));
  // The downloads are tracked so that the exit can cancel them through their engine.
  const ModelDownloads::Cancel cancel_whisper = [whisper = a.whisper](const std::string& name) {
    // The engine is looked up when the cancel happens. Without one, no download can be running in
    // it, and the call does nothing.
    if (auto engine = whisper->engine()) engine->cancel_download(name);
  };
  // Parakeet's counterpart ends a running download by its id, through a different engine call from
  // whisper's.
  const ModelDownloads::Cancel cancel_parakeet = [parakeet = a.parakeet](const std::string& id) {
    if (auto engine = parakeet->engine()) engine->stop_running_download(id);
  };
  for (const auto& [name, fn] : whisper_engine::whisper_commands())
    VL_TRY(c.bind(name, name == "whisper_download_model" ? a.model_downloads->tracked(fn, cancel_whisper) : fn));
  for (const auto& [name, fn] : parakeet::parakeet_commands()) {
    // A retry starts a download as well, so it is tracked too. If it were bound plainly,
    // cancel_all would not reach it at exit.
    const bool download = name == "parakeet_download_model" || name == "parakeet_retry_download";
    VL_TRY(c.bind(name, download ? a.model_downloads->tracked(fn, cancel_parakeet) : fn));
  }
  for (const auto& [name, fn] : transcription::transcription_commands()) VL_TRY(c.bind(name, fn));
  // Commands that stand outside a table are bound singly, here and further down.
  VL_TRY(c.bind("api_get_transcript_config", transcription::api_get_transcript_config_command));
  for (const auto& [name, fn] : transcription::transcription_settings_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : summary::provider_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : summary::summary_commands()) VL_TRY(c.bind(name, fn));
  VL_TRY(c.bind("api_get_model_config", summary::api_get_model_config));
  for (const auto& [name, fn] : summary::summary_settings_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : api::meetings_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : api::recordings_library_commands()) VL_TRY(c.bind(name, fn));
  VL_TRY(c.bind("get_meeting_audio_path", api::get_meeting_audio_path));
  VL_TRY(c.bind("get_meeting_missing_stretches", api::get_meeting_missing_stretches));
  // The table is made around the client created above, which stop_model_work stops through the
  // same member.
  for (const auto& [name, fn] : local_backend::local_backend_commands(a.local_backend)) VL_TRY(c.bind(name, fn));
  VL_TRY(connect_notifications(a, app));
  VL_TRY(connect_desktop_notices(a, app));
  VL_TRY(wire_diarization(a, app));
  VL_TRY(wire_builtin_models(a, app));
  // Receives the command registry to bind its own commands, and shares the model pool, the runtime
  // and the media library with the rest. It returns the service as a result, so the error is
  // checked before it is moved into the assembly.
  auto imports = wire_imports(app, c, a.model_work, a.onnx, a.media);
  if (!imports) return imports.error();
  a.imports = std::move(*imports);
  // A link import hands its fetched file to the file import, which therefore has to exist first.
  a.link_imports = make_link_imports(a.imports);
  for (const auto& [name, fn] : retranscription_commands(a.retranscriptions)) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : link_import_commands(a.link_imports)) VL_TRY(c.bind(name, fn));
  // Uses the media library the imports use, rather than loading one of its own.
  VL_TRY(c.bind("source_check_meeting", source_check_command(opened_meeting_audio_reader(a.media))));
  for (const auto& [name, fn] : vantiro_service_commands()) VL_TRY(c.bind(name, fn));
  VL_TRY(bind_vantiro_account_commands(a, app));
  VL_TRY(wire_modules(a, app));
  for (const auto& [name, fn] : vantiro_calendar_commands()) VL_TRY(c.bind(name, fn));

  // This and the functions below are stored, not run. They copy the shared pointers they need, so
  // those services stay alive until the steps have been called.
  a.setup.load_speech_runtime = [onnx = a.onnx](const std::filesystem::path& library) {
    return load_speech_runtime(*onnx, library);
  };
  // Slot and runner are copied together with the step, and the app arrives as an argument when the
  // step is run.
  a.setup.start_meeting_scheduler = [slot = a.scheduler_slot, runner = a.scheduler_runner](shell::App& app) {
    // Without an account there is nothing to announce; the sign-in starts it then.
    auto account = vantiro::load_credentials(app);
    // Two cases end quietly here: credentials that could not be loaded, and a successful load that
    // found no account.
    if (!account || !*account) return;
    // A scheduler that does not start is logged as a warning; the program goes on without meeting
    // announcements.
    if (auto started = vantiro::start_meeting_scheduler(app, *slot, *runner); !started)
      log::warn("app_lib::vantiro::commands", "Meeting scheduler not started: {}", started.error_text());
  };
  a.setup.init_bundled_templates_dir = [summary = a.summary](const std::filesystem::path& path) {
    summary->set_bundled_templates_dir(path);
  };
  // Started once the set-up task has finished (and the bridge file is written), so that loading the
  // sound-server module does not compete with the first answer.
  a.setup.run_meeting_app_detection = [detector = a.meeting_apps](shell::App& app) {
    // The queued function holds the detector by shared pointer, but the app by reference, so the
    // app must outlive its main queue.
    app.post_to_main([detector, &app] { detector->start(app); });
  };
  a.setup.set_whisper_models_directory = [whisper = a.whisper](shell::App& app) {
    return whisper_engine::setup_whisper_at_startup(app, *whisper);
  };
  // Returns the service's own status, which lets the caller of the step decide what a failed
  // initialization means.
  a.setup.whisper_init = [whisper = a.whisper] { return whisper->init(); };
  a.setup.set_parakeet_models_directory = [parakeet = a.parakeet](shell::App&) {
    return parakeet::set_parakeet_models_directory(*parakeet);
  };
  a.setup.parakeet_init = [parakeet = a.parakeet] { return parakeet->init(); };
  // Borrows the assembly instead of copying members, so it must still exist when the start-up runs
  // this.
  a.setup.check_store_files = [&a](shell::App& app) { check_store_files(a, app); };
  // Once the library is open: the folders an older version made are marked, then what the last
  // run left unfinished is cleaned up, both before any page can ask.
  a.setup.initialize_database_on_startup = [library = a.recordings_library](shell::App& app) -> Status {
    // If the database does not open, its error is returned at once and neither marking nor
    // clean-up takes place.
    VL_TRY(database::initialize_database_on_startup(app));
    auto state = app.try_state<database::AppState>();
    // The state can be absent although the step above succeeded, so the marking is tied to it. A
    // failed marking is merely a warning and does not keep the program from starting.
    if (state) {
      if (auto marked = audio::mark_folders_made_before(state->db_manager.pool(), audio::recordings_roots(app)); !marked)
        log::warn("app_lib::startup", "The folders of earlier recordings could not be marked: {}", marked.error_text());
    }
    // Runs with or without a database: a null pool tells the library that there is none to
    // consult. The pointer leads into the state, which this function holds until it returns.
    if (library) library->clean_up_unfinished(state ? &state->db_manager.pool() : nullptr);
    return ok();
  };

  // The service is held by the step, so it is still there at exit for a recording that has to be
  // stopped.
  a.exit.stop_recording = [recording = a.recording](shell::App& app) { audio::stop_recording_for_exit(*recording, app); };
  a.exit.database_present = [](shell::App& app) { return app.try_state<database::AppState>() != nullptr; };
  // Ends the model work as a separate step, since answers still owed to a recording must be
  // written while the database is open; cleanup_database has to come after it.
  a.exit.stop_work = [&a] { a.stop_model_work(); };
  a.exit.cleanup_database = [](shell::App& app) {
    // Does nothing if no database was ever opened. The library is remembered as checked after the
    // clean-up and not before, so the note describes the state the files are left in.
    if (auto state = app.try_state<database::AppState>()) {
      state->db_manager.cleanup();
      database::remember_checked_library();
    }
  };
  return ok();
}

}  // namespace vl::app
