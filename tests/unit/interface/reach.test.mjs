// Every command the program binds and every event it sends is used by a page of the interface, or
// is listed below with the reason no page uses it. A new command or event with neither fails, and
// so does a listed one that a page has come to use (take it off the list).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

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
  "The batch transcriber's parallel processing, which recordings and imports schedule themselves": [
    "calculate_optimal_workers", "check_resource_constraints", "get_parallel_processing_status", "get_system_resources",
    "initialize_parallel_processor", "pause_parallel_processing", "prepare_audio_chunks", "resume_parallel_processing",
    "start_parallel_processing", "stop_parallel_processing", "test_parallel_processing_setup",
  ],
  "Checkpoint recovery runs in the back end when a recording is added to the library": [
    "cleanup_checkpoints", "has_audio_checkpoints", "recover_audio_from_checkpoints",
  ],
  "Support and diagnostics commands for the console and for tests, not for a person's page": [
    "show_console", "hide_console", "toggle_console", "reset_onboarding_status_cmd", "save_onboarding_status_cmd",
    "debug_backend_connection", "test_backend_connection", "get_notification_stats", "test_notification_with_auto_consent",
    "show_notification", "clear_notifications", "get_system_dnd_status", "is_dnd_active",
  ],
  "Answered through a broader command a page already calls": [
    "api_get_meeting", "vantiro_get_todays_appointments", "webhook_availability",
  ],
  "Dictation starts from its shortcut and the tray; the pill and the settings follow its status and events": [
    "dictation_is_active", "dictation_capabilities", "dictation_speech_settings", "dictation_toggle",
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

function files(dir, pattern) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...files(path, pattern));
    else if (pattern.test(name)) out.push(path);
  }
  return out;
}

const pages = files(join(ROOT, "frontend", "src"), /\.tsx?$/).map((f) => readFileSync(f, "utf8")).join("\n");
const quoted = (name) => new RegExp(`["'\`]${name.replace(/[|]/g, "\\|")}["'\`]`).test(pages);

// The names of the fixed command table.
function boundCommands() {
  const table = readFileSync(join(ROOT, "src", "app", "command_table.cpp"), "utf8");
  return [...table.matchAll(/\{"([a-z0-9_:|]+)",\s*CommandKind::/g)].map((m) => m[1]);
}

// Event names the back end emits: kebab-case texts on a line that emits, directly or through a
// named constant.
function emittedEvents() {
  const sources = files(join(ROOT, "src"), /\.(cpp|hpp)$/).map((f) => readFileSync(f, "utf8"));
  const constants = new Map();
  for (const text of sources)
    for (const m of text.matchAll(/constexpr[^=;]*\b(k\w+)\s*(?:\[\])?\s*=\s*"([a-z][a-z0-9]*(?:-[a-z0-9]+)+)"/g)) constants.set(m[1], m[2]);
  const names = new Set();
  for (const text of sources)
    for (const line of text.split("\n")) {
      if (!/\bemit\w*\(/.test(line)) continue;
      for (const m of line.matchAll(/"([a-z][a-z0-9]*(?:-[a-z0-9]+)+)"/g)) names.add(m[1]);
      for (const [constant, value] of constants) if (new RegExp(`\\b${constant}\\b`).test(line)) names.add(value);
    }
  // Window labels travel on the same lines.
  for (const label of ["dictation-pill"]) names.delete(label);
  return [...names];
}

function check(kind, names, listed) {
  const reasons = new Map();
  for (const [reason, list] of Object.entries(listed)) for (const name of list) reasons.set(name, reason);
  const unreached = names.filter((n) => !quoted(n) && !reasons.has(n));
  assert.deepEqual(unreached, [], `${kind} that no page uses and no reason covers`);
  const nowUsed = [...reasons.keys()].filter((n) => quoted(n));
  assert.deepEqual(nowUsed, [], `${kind} listed as unused that a page now uses: take them off the list`);
  const gone = [...reasons.keys()].filter((n) => !names.includes(n));
  assert.deepEqual(gone, [], `${kind} listed that the program no longer has`);
}

test("every bound command is called by a page, or says why not", () => {
  const commands = boundCommands();
  assert.ok(commands.length > 200, "the command table was read");
  check("commands", commands, NO_PAGE_COMMANDS);
});

test("every event the back end sends is shown by a page, or says why not", () => {
  const events = emittedEvents();
  assert.ok(events.length > 40, "the events were found");
  check("events", events, NO_PAGE_EVENTS);
});
