// Every command the program binds and every event it sends is called or listened to by the
// interface's code, or is listed below with the reason no page uses it. A new command or event
// with neither fails, and so does a listed one that a page has come to use (take it off the list).
// A name that only stands in the bridge's type tables is not used; an emit or a call whose name
// cannot be read fails too, so that nothing is missed. The fixtures at the end prove both.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { boundCommands, emittedEvents, interfaceUse, reach } from "./scan.mjs";

const ROOT = process.env.VL_SOURCE_DIR ?? join(import.meta.dirname, "..", "..", "..");

const NO_PAGE_COMMANDS = {
  "Permissions that Linux does not ask for: these answer as granted": [
    "check_screen_recording_permission_command", "request_screen_recording_permission_command",
    "check_system_audio_permissions_command", "trigger_microphone_permission", "trigger_system_audio_permission_command",
    "dictation_has_permission", "dictation_request_permission",
  ],
  "Engine, capture and state commands that the recorder, imports and transcribe-again use inside the back end; a page reads their outcome through get_recording_state and the events": [
    "whisper_init", "whisper_transcribe_audio", "whisper_is_model_loaded", "whisper_has_available_models", "whisper_validate_model_ready",
    "parakeet_init", "parakeet_transcribe_audio", "parakeet_is_model_loaded", "parakeet_has_available_models", "parakeet_validate_model_ready",
    "get_transcription_status", "start_recording", "start_recording_with_devices", "is_recording",
    "is_recording_paused", "start_system_audio_capture_command", "start_system_audio_monitoring", "stop_system_audio_monitoring",
    "get_system_audio_monitoring_status", "list_system_audio_devices_command", "echo_cancellation_supported", "is_audio_level_monitoring",
  ],
  "One audio back end on Linux (PulseAudio, which PipeWire speaks too): there is nothing to choose": [
    "get_audio_backend_info", "get_available_audio_backends", "get_current_audio_backend", "set_audio_backend",
  ],
  "The parallel processor is driven only by its own commands (nothing else in the program starts it), and no page offers transcription with several workers": [
    "calculate_optimal_workers", "check_resource_constraints", "get_parallel_processing_status", "get_system_resources",
    "initialize_parallel_processor", "pause_parallel_processing", "prepare_audio_chunks", "resume_parallel_processing",
    "start_parallel_processing", "stop_parallel_processing", "test_parallel_processing_setup",
  ],
  "Checkpoint recovery runs in the back end when a recording is added to the library": [
    "cleanup_checkpoints", "has_audio_checkpoints", "recover_audio_from_checkpoints",
  ],
  "Support and diagnostics commands for the console and for tests, not for a person's page": [
    "show_console", "hide_console", "toggle_console",
    "debug_backend_connection", "test_backend_connection", "get_notification_stats", "test_notification_with_auto_consent",
    "clear_notifications", "get_system_dnd_status", "is_dnd_active",
  ],
  "How the interface shows a notice of its own as a system notification; the pages show their notices inside the page, and the recording notices come from the back end itself": [
    "show_notification",
  ],
  "Answered through a broader command a page already calls": [
    "api_get_meeting", "vantiro_get_todays_appointments", "webhook_availability",
  ],
  "Dictation starts from its shortcut, the tray and set-up's test dictation; the pill and the settings follow its status and events": [
    "dictation_is_active", "dictation_speech_settings",
  ],
  "Whole files as arrays of bytes: the meeting page plays its recording from the media route, which serves ranges, and saves its text with save_transcript": [
    "read_audio_file", "write_file_to_path",
  ],
  "An older library is found and imported by the first launch's own check (check_default_legacy_database); these stay for a manual choice, which no page offers, and the other is a macOS library's": [
    "detect_legacy_database", "select_legacy_database_path", "check_homebrew_database",
  ],
  "The recordings folder is chosen in the desktop's folder dialog, typed or set to the default, and saved with the whole record (set_recording_preferences); the choosing command only logs, by design": [
    "select_recording_folder", "set_recordings_folder",
  ],
  "The templates view reads the whole template (api_get_full_template), which holds these details": [
    "api_get_template_details",
  ],
  "A local profile service the pages do not use; the commands answer as bound when called": [
    "api_get_profile", "api_save_profile", "api_update_profile",
  ],
};

const NO_PAGE_EVENTS = {
  "Followed by the back end's own listeners, or read by a page through a later event": [
    "transcription-queue-complete", "speech-detected", "first-launch-detected",
  ],
  "The library is made by the first launch (whose page links nowhere until it is done) and by the damaged-library notice, each going on from its own command's answer; the program has one main window, so no other page waits for it": [
    "database-initialized",
  ],
  "Model loading of the engines; the pages follow model-loading-status and the download events instead": [
    "model-loading-started", "model-loading-completed", "model-loading-failed",
    "parakeet-model-loading-started", "parakeet-model-loading-completed", "parakeet-model-loading-failed",
  ],
  "The system audio stream's own start and stop; the recorder shows the recording's state": [
    "system-audio-started", "system-audio-stopped",
  ],
  "The dictation pill is drawn from the dictation status events; these are for other listeners": [
    "dictation-started", "dictation-result", "dictation-cancelled",
  ],
};

function expectReached(kind, names, used, listed) {
  const { unreached, nowUsed, gone } = reach(names, used, listed);
  assert.deepEqual(unreached, [], `${kind} that no page uses and no reason covers`);
  assert.deepEqual(nowUsed, [], `${kind} listed as unused that a page now uses: take them off the list`);
  assert.deepEqual(gone, [], `${kind} listed that the program no longer has`);
}

const use = interfaceUse(ROOT);

test("every bound command is called by a page, or says why not", () => {
  const commands = boundCommands(ROOT);
  assert.ok(commands.length > 200, "the command table was read");
  assert.deepEqual(use.unreadable, [], "calls and listeners whose name cannot be read");
  expectReached("commands", commands, use.calls, NO_PAGE_COMMANDS);
});

test("every event the back end sends is listened to by a page, or says why not", () => {
  const events = emittedEvents(ROOT);
  assert.ok(events.names.length > 40, "the events were found");
  assert.deepEqual(events.unreadable, [], "emits whose event name cannot be read");
  expectReached("events", events.names, use.listens, NO_PAGE_EVENTS);
});

// A program of a few files: the back end's sources and the interface's.
function fixture(files) {
  const root = mkdtempSync(join(tmpdir(), "vl-reach-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

test("the reader finds names sent through tables, constants and forwarders, and reports a name it cannot read", (t) => {
  const root = fixture({
    "src/recording/pause.cpp": `
      constexpr const char* kSaved = "fixture-saved";
      struct Change { std::string_view event; };
      const Change kPause{"fixture-paused"};
      void change(shell::App& app, const Change& c) { app.emit(c.event, {}); app.emit(kSaved, {}); }
      void wire(Services& services, shell::App& app) {
        services.send_to_main = [&app](std::string_view event, const json& payload) { app.emit_to("main", event, payload); };
        services.send_to_main("fixture-handed", {});
        // app.emit("fixture-commented", {});
      }`,
    "src/other/hidden.cpp": `void later(shell::App& app, const Settings& s) { app.emit(s.name(), {}); }`,
  });
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const { names, unreadable } = emittedEvents(root);
  assert.deepEqual(names.sort(), ["fixture-handed", "fixture-paused", "fixture-saved"]);
  assert.equal(unreadable.length, 1);
  assert.match(unreadable[0], /^src\/other\/hidden\.cpp:1: emit\(s\.name\(\)\) sends a name that cannot be read$/);
});

test("a name only declared in the bridge's type tables is not heard, a listener over a list is", (t) => {
  const root = fixture({
    "frontend/src/bridge/events.ts": `export interface Events { "fixture-declared": unknown; "fixture-listed": unknown; }`,
    "frontend/src/page.tsx": `
      const LISTED: EventName[] = ["fixture-listed"];
      LISTED.map((name) => events.on(name, () => {}));
      type Opener = "open_fixture";
      async function open(command: Opener) { await invoke(command); }
      // events.on("fixture-declared", () => {});
      invoke(pick());`,
  });
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const { calls, listens, unreadable } = interfaceUse(root);
  assert.deepEqual([...listens], ["fixture-listed"]);
  assert.deepEqual([...calls], ["open_fixture"]);
  assert.deepEqual(unreadable, ["frontend/src/page.tsx:7: invoke(pick());"]);
  assert.deepEqual(reach(["fixture-declared", "fixture-listed"], listens, {}).unreached, ["fixture-declared"]);
});
