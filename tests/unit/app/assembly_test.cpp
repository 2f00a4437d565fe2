// The assembly the program runs: every command of the fixed table is bound or listed below as
// waiting for its subsystem, and every connection between services is made or listed the same way.
#include "app/assembly.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation_wiring.hpp"
#include "app/file_access.hpp"
#include "app/handlers/onboarding_complete.hpp"
#include "dictation/settings.hpp"
#include "dictation/polish.hpp"
#include "dictation/voice_edit.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/pill.hpp"
#include "tray/tray_service.hpp"
#include "builtin_models/manager_state.hpp"
#include "app/ui_language.hpp"
#include "audio/capture/common.hpp"
#include "audio/capture/simple_level_monitor.hpp"
#include "audio/devices/meeting_app_detector.hpp"
#include "diarization_models/diarization_service.hpp"
#include "dictation/capture.hpp"
#include "dictation/model.hpp"
#include "import/import_service.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_service.hpp"
#include "ollama/metadata.hpp"
#include "ollama/ollama_pull.hpp"
#include "openai/model_list.hpp"
#include "runtime/task_pool.hpp"
#include "notifications/service.hpp"
#include "summary/summary_service.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "transcription/transcription_service.hpp"
#include "support/test_env.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "vantiro/commands.hpp"
#include "vantiro/scheduler_state.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::app {
namespace {

// Commands whose subsystem this build does not have yet, with that subsystem. Binding one of them
// means removing it here: the list only shrinks.
const std::map<std::string, std::string> kUnbuiltCommands = {
};

// Connections to subsystems this build does not have yet, the same way.
const std::map<std::string, std::string> kUnbuiltConnections = {
};

// Member order matters: the app and the assembly exist before `made` runs assemble on them, and
// the assembly is destroyed before the app it was given. The destructor shuts down before either
// goes, also after a failed assemble and after a test that has already called shutdown itself.
struct Assembled {
  shell::App app;
  Assembly assembly;
  Status made = assemble(assembly, app);
  ~Assembled() { assembly.shutdown(); }
};

// Walks the command table and looks each name up among the bindings, so a missing binding is
// reported by its name rather than as a wrong total.
TEST(Assembly, binds_every_command_of_the_built_subsystems) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  std::set<std::string> names;
  for (const auto& command : command_names()) {
    const std::string name(command.name);
    names.insert(name);
    const bool bound = a.assembly.commands.find(command.name).has_value();
    const auto unbuilt = kUnbuiltCommands.find(name);
    if (unbuilt == kUnbuiltCommands.end())
      EXPECT_TRUE(bound) << name << " is not bound";
    else
      EXPECT_FALSE(bound) << name << " is bound: take it off the list of " << unbuilt->second;
  }
  // An entry left in the list after its command was renamed or removed from the table is caught
  // here, since the loop above visits only names of the table.
  for (const auto& [name, subsystem] : kUnbuiltCommands)
    EXPECT_TRUE(names.count(name)) << name << " (" << subsystem << ") is not a command of the table";
  // Compares totals too: with the unbuilt list empty, bound_count must equal kCommandCount
  // exactly, so an extra binding that no lookup above asks for still shows.
  EXPECT_EQ(a.assembly.commands.bound_count(), kCommandCount - kUnbuiltCommands.size());
}

// The assembly reports its connections as pairs of a name and whether it is filled. The same
// two-way check as for the commands applies, then the services registered in the App are compared
// with the assembly's own.
TEST(Assembly, connects_every_service_of_the_built_subsystems) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  std::set<std::string> seen;
  for (const auto& [name_view, connected] : a.assembly.connections()) {
    const std::string name(name_view);
    seen.insert(name);
    const auto unbuilt = kUnbuiltConnections.find(name);
    if (unbuilt == kUnbuiltConnections.end())
      EXPECT_TRUE(connected) << name << " is left empty";
    else
      EXPECT_FALSE(connected) << name << " is connected: take it off the list of " << unbuilt->second;
  }
  for (const auto& [name, subsystem] : kUnbuiltConnections)
    EXPECT_TRUE(seen.count(name)) << name << " (" << subsystem << ") is not a connection of the assembly";
  // The commands reach the services through the App: the registered ones are the assembly's.
  EXPECT_EQ(a.app.try_state<audio::RecordingService>(), a.assembly.recording);
  // These compare identity, not content: a second instance registered in the App would let
  // commands change one service while the hooks read another.
  EXPECT_EQ(a.app.try_state<summary::SummaryService>(), a.assembly.summary);
  EXPECT_EQ(a.app.try_state<notifications::NotificationService>(), a.assembly.notifications);
  EXPECT_EQ(a.app.try_state<tray::TrayService>(), a.assembly.tray);
  // The recorder's stop and refresh reach the tray.
  ASSERT_TRUE(a.assembly.recording->tray_hooks().show_stopping);
  // Only the presence of the two hooks is checked; neither is called, so no tray is needed here.
  ASSERT_TRUE(a.assembly.recording->hooks().update_tray_menu);
  EXPECT_EQ(a.app.try_state<ollama::OllamaPulls>(), a.assembly.ollama_pulls);
  EXPECT_EQ(a.app.try_state<whisper_engine::WhisperService>(), a.assembly.whisper);
  EXPECT_EQ(a.app.try_state<parakeet::ParakeetService>(), a.assembly.parakeet);
  EXPECT_EQ(a.app.try_state<transcription::TranscriptionService>(), a.assembly.transcription);
  EXPECT_EQ(a.app.try_state<audio::MeetingAppDetector>(), a.assembly.meeting_apps);
  EXPECT_EQ(a.app.try_state<audio::BatchModels>(), a.assembly.batch_models);
  EXPECT_EQ(a.app.try_state<import::ImportService>(), a.assembly.imports);
  EXPECT_EQ(a.app.try_state<audio::MicrophoneLevelMonitor>(), a.assembly.level_monitor);
  EXPECT_EQ(a.app.try_state<dictation::DictationCaptureService>(), a.assembly.dictation_capture);
  EXPECT_EQ(a.app.try_state<audio::AudioHost>(), a.assembly.audio_host);
  EXPECT_EQ(a.app.try_state<secrets::KeyStore>(), a.assembly.keys);
  EXPECT_EQ(a.app.try_state<StoreFiles>(), a.assembly.store_files);
  EXPECT_EQ(a.app.try_state<vantiro::AccountLock>(), a.assembly.account_lock);
  EXPECT_EQ(a.app.try_state<vantiro::SchedulerSlot>(), a.assembly.scheduler_slot);
  EXPECT_EQ(a.app.try_state<openai::HostedModelCaches>(), a.assembly.hosted_models);
  EXPECT_EQ(a.app.try_state<ollama::OllamaMetadataCaches>(), a.assembly.ollama_metadata);
  EXPECT_EQ(a.app.try_state<diarization::DiarizationService>(), a.assembly.diarization);
  EXPECT_EQ(a.app.try_state<builtin_models::ModelManagerState>(), a.assembly.builtin_models);
  EXPECT_EQ(a.app.try_state<dictation::DictationHotkeys>(), a.assembly.dictation_hotkeys);
  EXPECT_EQ(a.app.try_state<dictation::DictationPill>(), a.assembly.dictation_pill);
}

// The summary jobs and model commands must not run on the pool that answers status polls, and the
// templates folder the set-up step finds must reach the jobs.
TEST(Assembly, summary_work_runs_on_its_own_executor_and_finds_the_bundled_templates) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  ASSERT_TRUE(a.assembly.model_work);
  EXPECT_EQ(a.assembly.model_work->name(), "model");
  ASSERT_TRUE(a.assembly.tasks);
  EXPECT_EQ(a.assembly.tasks->name(), "task");
  // Each name listed must be a bound command, as the lookup is dereferenced directly. The kind in
  // its table row is what marks it for the model executor.
  for (const char* name : {"pull_ollama_model", "api_ask_meeting", "api_draft_followup_email", "api_extract_action_items",
                           "whisper_download_model", "whisper_load_model", "parakeet_download_model",
                           "parakeet_retry_download", "parakeet_load_model", "diarization_download_model", "diarization_load_model",
                           "diarization_unload_model", "diarization_run_for_meeting", "builtin_ai_download_model",
                           "get_openrouter_models",
                           "api_test_custom_openai_connection", "api_test_custom_transcript_connection",
                           "probe_custom_openai_window", "api_get_profile", "api_save_profile",
                           "api_update_profile", "test_backend_connection", "debug_backend_connection",
                           "fetch_url_title_command", "source_check_meeting", "add_recording_to_library",
                           "import_and_initialize_database", "initialize_fresh_database"})
    EXPECT_EQ(a.assembly.commands.find(name)->name->kind, CommandKind::model) << name;

  // The folder is handed to the set-up step and read back from the summary service, which shows
  // that the two are connected and not just that each keeps a path.
  test::TempDir resources;
  a.assembly.setup.init_bundled_templates_dir(resources.path());
  EXPECT_EQ(a.assembly.summary->bundled_templates_dir(), resources.path());

  // The job sets the flag on another thread, hence the atomic. No waiting loop is needed before it
  // is read, because shutdown returns only after the accepted job has run.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(a.assembly.summary->start_job([&ran] { ran = true; }));
  a.assembly.shutdown();
  EXPECT_TRUE(ran) << "the executor is joined at shutdown";
  // Both refusals come back as a false answer, so a caller that is late during the exit must check
  // the result: its job is dropped, not queued.
  EXPECT_FALSE(a.assembly.summary->start_job([] {})) << "no job starts after shutdown";
  EXPECT_FALSE(a.assembly.tasks->post([] {})) << "the task pool is joined last";
}

// Imports run on the model executor, never on the pool that answers commands, and the exit ends
// them: a running import sees the cancel and the exit waits for it.
TEST(Assembly, imports_run_on_the_model_executor_and_end_with_the_exit) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  ASSERT_TRUE(a.assembly.imports);
  // Both commands work on an audio file before any import starts, and they too are kept off the
  // pool that answers commands.
  for (const char* name : {"validate_audio_file_command", "select_and_validate_audio_command"})
    EXPECT_EQ(a.assembly.commands.find(name)->name->kind, CommandKind::model) << name;
  // Shared between the import's thread and the test's. They live on the test's stack, so the job
  // must have ended before the test returns.
  std::atomic<bool> started{false}, saw_cancel{false};
  // The job behaves like a long import: it claims the slot, reports that it runs, polls for the
  // cancel every 5 ms and releases the slot on its way out. Without a cancel it would never end.
  ASSERT_TRUE(a.assembly.imports->spawn([&] {
    ASSERT_TRUE(a.assembly.imports->claim());
    started = true;
    while (!a.assembly.imports->cancel_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_cancel = true;
    a.assembly.imports->release();
  }));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once the job has reported its start, so the stop meets a running import and not
  // one still queued. Reading saw_cancel straight afterwards, with no wait, proves that the stop
  // waited for the job.
  a.assembly.stop_model_work();
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(a.assembly.imports->spawn([] {})) << "no import starts after the exit";
}

// The dictation microphone's threads belong to the assembly: its shutdown ends them, and no
// capture opens afterwards.
TEST(Assembly, dictation_captures_end_with_the_shutdown) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  auto& captures = *a.assembly.dictation_capture;
  // The returned handle is kept across the shutdown, because it is what the check below asks
  // about. The test does not wait for the microphone to open, so it needs no particular device.
  auto running = captures.start_dictation_capture(std::nullopt, true);
  a.assembly.shutdown();
  // Asked right after shutdown returns, so a thread that was merely told to stop and is still
  // running would fail here.
  EXPECT_FALSE(dictation::DictationCaptureService::is_capture_thread_running(running));
  // Starting after the shutdown still gives a handle; the refusal appears when that handle is
  // opened, with the same text as a microphone that did not open in time.
  auto late = captures.open_dictation_capture(captures.start_dictation_capture(std::nullopt, true));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error_text(), "Timed out opening the microphone");
}

// A finished take's AI clean-up and voice edit are built on the assembly's summary connections
// and dictation state; before the first launch has made the database they answer with a notice.
TEST(Assembly, dictation_clean_up_and_voice_edit_answer_before_the_database_exists) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  const DictationWiring& d = *a.assembly.dictation;
  // The clean-up does not fail without a database: its result is the kept kind, carrying the
  // notice that says why the text was left as it was.
  EXPECT_EQ(d.cleanup->run_ai_cleanup(a.app, "one two three four", {}),
            dictation::CleanupResult::kept(dictation::kCleanupNoDatabase));
  dictation::DictationOutcome take;
  take.text = "make it formal";
  // The edit's outcome is read from the shared dictation state, not from a return value: the
  // missing database becomes an error state with its message. The generation passed is the state's
  // current one, loaded at the call.
  d.voice_edit->run_voice_edit(a.app, take, dictation::EditSelection{"dear anna"}, a.assembly.dictation_state->generation.load());
  EXPECT_EQ(a.assembly.dictation_state->status(), (nlohmann::json{{"state", "error"}, {"message", dictation::kEditNoDatabase}}));
}

// Both values are first set away from their cleared state, so that a hook connected to nothing, or
// to another transcription service, would leave them visibly unchanged.
TEST(Assembly, recording_hooks_reset_the_transcription_state_of_the_assembly) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  auto& transcription = *a.assembly.transcription;
  transcription.speech_detected_emitted = true;
  transcription.set_recording_vocabulary({"Ravensworth"});
  // The hooks are called directly, without a recording, so this covers the connection and not the
  // moment at which the recorder uses it.
  const audio::RecordingHooks hooks = a.assembly.recording->hooks();
  hooks.reset_speech_detected();
  hooks.clear_recording_vocabulary();
  EXPECT_FALSE(transcription.speech_detected_emitted);
  // With the vocabulary still set, "ravenswerth" would be corrected to "Ravensworth"; the
  // unchanged text shows that the list is empty.
  EXPECT_EQ(transcription.apply_recording_vocabulary("ask ravenswerth."), "ask ravenswerth.");
}

// Calls the connections handed to Parakeet directly, so no model has to be loaded.
TEST(Assembly, parakeet_corrects_with_the_transcript_vocabulary_and_reads_the_interface_language) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  const auto connections = a.assembly.parakeet->connections();
  // The near miss is replaced by the spelling of the vocabulary, while the word before it and the
  // full stop after it stay.
  EXPECT_EQ(connections.vocabulary_corrections("ask ravenswerth.", {"Ravensworth"}), "ask Ravensworth.");
  // Set after the connections were taken, so the callback must read the language when called and
  // not keep an earlier one. The region is dropped: "pt_BR" is answered as "pt".
  a.assembly.ui_language->set("pt_BR");
  EXPECT_EQ(connections.ui_language(), "pt");
}

TEST(Assembly, whisper_reads_the_language_preference_and_feeds_the_recording_vocabulary) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  // Written through the transcription service and read through Whisper: the preference has one
  // home, and the engine's side asks for it there.
  a.assembly.transcription->set_language_preference("nl");
  EXPECT_EQ(a.assembly.whisper->language_preference(), "nl");

  // No database is open: the custom vocabulary is empty and clears the recording's.
  const auto terms = a.assembly.whisper->connections();
  // Fills the recording's vocabulary through Whisper's connection. The correction on the next line
  // proves that the terms arrived, and without it the clearing further down would prove nothing.
  terms.recording_vocabulary({"Ravensworth"});
  EXPECT_EQ(a.assembly.transcription->apply_recording_vocabulary("ask ravenswerth."), "ask Ravensworth.");
  // An empty custom vocabulary is passed on like any other, replacing the earlier terms. Were it
  // skipped, words of a previous recording would go on correcting the next one.
  a.assembly.whisper->set_vocabulary_bias(a.app);
  EXPECT_EQ(a.assembly.transcription->apply_recording_vocabulary("ask ravenswerth."), "ask ravenswerth.");
}

// Checks the answer on which the models' unloading depends, not the unloading itself: the hook
// must follow the recorder's flag in the same assembly.
TEST(Assembly, batch_models_stay_loaded_while_a_recording_runs) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  const auto& hooks = a.assembly.batch_models->hooks();
  EXPECT_FALSE(hooks.is_recording());
  // The flag is set by hand in place of a real recording, and the same hook is asked again, so it
  // must read the flag at each call.
  a.assembly.recording->is_recording = true;
  EXPECT_TRUE(hooks.is_recording());
  // Put back so that the shutdown in the destructor runs with no recording marked.
  a.assembly.recording->is_recording = false;
}

TEST(Assembly, meeting_app_detection_reads_the_recording_flag_and_the_stored_offering_switch) {
  // The environment and the stored preferences are prepared before the assembly is made, and the
  // folder is temporary, so the user's own settings are neither read nor changed.
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", (dir / "data").string());
  test::ScopedEnv music("XDG_MUSIC_DIR", (dir / "Music").string());
  std::filesystem::create_directories(dir / "data");
  auto preferences = audio::RecordingPreferences::defaults();
  preferences.offer_unscheduled_calls = false;
  // A separate store object from the assembly's own, so the value has to travel through the stored
  // file to be seen by the hook.
  StoreFiles stores;
  ASSERT_TRUE(audio::save_recording_preferences(stores, preferences).ok());

  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  const auto& hooks = a.assembly.meeting_apps->hooks();
  auto stored = hooks.offer_unscheduled_calls();
  // The hook answers a result that can fail, so a read error is told apart from a stored false
  // before the value is used.
  ASSERT_TRUE(stored) << stored.error_text();
  EXPECT_FALSE(*stored);
  EXPECT_FALSE(hooks.is_recording());
  a.assembly.recording->is_recording = true;
  EXPECT_TRUE(hooks.is_recording());
  a.assembly.recording->is_recording = false;
}

// The chosen recordings folder opens nothing by itself: only the meetings the recorder made there
// (the running recording's folder, stored meetings' folders) are reachable, and never the
// program's own data nor a models folder (a model a page wrote would reach the engine).
TEST(Assembly, file_commands_reach_neither_the_models_nor_the_recordings_folder_as_a_whole) {
  // Both folders are redirected to a temporary place, so the refusals below do not depend on what
  // the machine's user has stored.
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", (dir / "data").string());
  test::ScopedEnv music("XDG_MUSIC_DIR", (dir / "Music").string());
  const auto chosen = dir / "Chosen recordings";
  std::filesystem::create_directories(chosen / "Standup");
  std::filesystem::create_directories(dir / "data");
  auto preferences = audio::RecordingPreferences::defaults();
  // Makes the chosen folder the stored preference, so a rule that opened the whole save folder
  // would be caught by the two paths under it.
  preferences.save_folder = chosen;
  StoreFiles stores;
  ASSERT_TRUE(audio::save_recording_preferences(stores, preferences).ok());

  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  // The models folders are set after the assembly was made, and the file check must refuse paths
  // inside them all the same.
  a.assembly.whisper->set_models_directory(dir / "data" / "models");
  a.assembly.parakeet->set_models_directory(dir / "data" / "parakeet");
  // The audio file under "Standup" is refused although that folder exists: no recording runs and
  // no stored meeting names it. The other paths cover a model file, a nested one, a loose file
  // among the recordings, the program's key and database, and a file outside every folder. None of
  // the files exists, yet the answer is the refusal and not a missing file.
  for (const auto& refused : {dir / "data" / "models" / "ggml-evil.bin", dir / "data" / "parakeet" / "x" / "encoder.onnx",
                              chosen / "Standup" / "audio.mp4", chosen / "notes.txt", dir / "data" / "secret.key",
                              dir / "data" / "meeting_minutes.sqlite", dir / "elsewhere.txt"})
    EXPECT_EQ(a.assembly.files->check(refused).error_text(), "Access to " + refused.string() + " is not allowed");
}

}  // namespace
}  // namespace vl::app

namespace vl::app {
namespace {

// The model holds no engines of its own: it must answer with whatever the Whisper and Parakeet
// services hold, or dictation and transcription could work with different ones.
TEST(Assembly, dictation_model_reads_the_engine_slots_and_its_warm_ups_end_with_the_exit) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  dictation::DictationModel& model = *a.assembly.dictation_model;
  EXPECT_EQ(a.app.try_state<dictation::DictationModel>(), a.assembly.dictation_model);
  EXPECT_EQ(model.current_parakeet_engine(), a.assembly.parakeet->engine());
  EXPECT_EQ(model.current_whisper_engine(), a.assembly.whisper->engine());
  // An engine slot alone does not count as a loaded model, and nothing has been loaded in this
  // test.
  EXPECT_FALSE(model.is_dictation_model_loaded());
  EXPECT_FALSE(model.connections().recording_active());
  a.assembly.recording->is_recording = true;
  EXPECT_TRUE(model.connections().recording_active());
  a.assembly.recording->is_recording = false;

  // A warm-up still waiting its 3 s ends with the exit, and none starts after it.
  ASSERT_TRUE(model.spawn_warm_up());
  // Comes straight after the warm-up was accepted, so it is normally still waiting. The count must
  // be 0 as soon as the stop returns, which means that the wait was ended and not left behind.
  a.assembly.stop_model_work();
  EXPECT_EQ(model.pending_warm_ups(), 0u);
  EXPECT_FALSE(model.spawn_warm_up());
}

// Paste-last from the tray and the status commands meet in one dictation state: with nothing
// dictated yet the tray's paste-last reports why, and dictation_status answers that report.
TEST(Assembly, paste_last_reports_through_the_state_the_status_commands_read) {
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  std::vector<std::string> errors;
  // The listener collects each error event by reference, so the vector also shows that the failure
  // was announced exactly once.
  a.app.listen("dictation-error", [&](const nlohmann::json& payload) { errors.push_back(payload.get<std::string>()); });
  // Runs the bound function on the test's own thread with a fresh context, so the result can be
  // read at once with neither the bridge nor an executor in between.
  auto call = [&](std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(a.app, std::string(name), std::move(args), "dictation-pill");
    return (*a.assembly.commands.find(name)->fn)(context);
  };
  auto idle = call("dictation_status");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->dump(), R"({"state":"idle"})");

  // The hook answers true although there is nothing to paste: the reason travels as an event and
  // through the shared state, so the return value alone does not tell that text was pasted.
  ASSERT_TRUE(a.assembly.tray->connections().paste_last_dictation(a.app));
  EXPECT_EQ(errors, std::vector<std::string>{"Nothing to paste yet. Dictate something first."});
  auto failed = call("dictation_status");
  ASSERT_TRUE(failed);
  // The JSON library sorts object keys, so "message" stands before "state" in the dumped text.
  EXPECT_EQ(failed->dump(), R"({"message":"Nothing to paste yet. Dictate something first.","state":"error"})");

  // The error stays in the state until it is dismissed; afterwards the status is the bare idle
  // object again, with no message left over.
  ASSERT_TRUE(call("dictation_dismiss"));
  EXPECT_EQ(call("dictation_status")->dump(), R"({"state":"idle"})");
  // A command for another platform is still bound here and answers with an error, so a page gets a
  // reason and not an unknown command.
  auto refused = call("dictation_speech_settings");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "This integration is available on macOS");
}

}  // namespace
}  // namespace vl::app

namespace vl::app {
namespace {

// Finishing the dictation-only first launch reads the dictation settings the program stores.
TEST(Assembly, dictation_only_onboarding_reads_the_stored_dictation_settings) {
  // The data folder is new and empty, so the first read below sees no stored settings.
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", (dir / "data").string());
  std::filesystem::create_directories(dir / "data");
  Assembled a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  // The reader is looked up in the App, and its load callback is checked as well, since a
  // registered reader could still be empty.
  auto reader = a.app.try_state<onboarding::DictationSettingsReader>();
  ASSERT_TRUE(reader && reader->load);
  // With nothing stored the reader still answers, with dictation switched off.
  EXPECT_FALSE(reader->load().enabled);

  dictation::DictationSettings settings;
  settings.enabled = true;
  settings.onboardingComplete = true;
  // The settings are saved through the same App the reader was registered in. The callback passed
  // here answers true to whatever it is asked.
  ASSERT_TRUE(dictation::save_dictation_settings(a.app, settings, [](std::string_view) { return true; }).ok());
  // The reader obtained before the save is used again, so load must fetch the settings at each
  // call. Both flags were set to true, so neither can pass on a default of false.
  const onboarding::DictationFlags flags = reader->load();
  EXPECT_TRUE(flags.enabled);
  EXPECT_TRUE(flags.onboarding_complete);
}

}  // namespace
}  // namespace vl::app
