/*
 * Resolves a command name to its entry in a fixed table and to the body bound for it. Two index
 * arrays worked out at compile time let find_command narrow the search to names of the same length
 * and then run a binary search among them. The position it returns serves both kNames and
 * CommandTable::bodies_, so bind and find share that one lookup. Binding has to come first: find
 * reports a known name as absent until bind has filled its slot. The static_asserts stop the build
 * when the names and the constants they rely on disagree.
 */
#include "app/command_table.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace vl::app {
namespace {

// An entry's position here is its identity: find_command returns it and bodies_ is indexed by it.
// The order of entries is free, because lookups go through kByLength, so a new name can join its
// group. kCommandCount must change along with the list. One entry too many does not compile, and
// one too few leaves a last entry with an empty name, which sorts to the front and trips the
// kMinCommandLength assertion below.
constexpr std::array<CommandName, kCommandCount> kNames = {{
    // Application shell
    {"complete_onboarding", CommandKind::task},
    {"get_onboarding_status", CommandKind::task},
    {"hide_console", CommandKind::sync},
    {"read_audio_file", CommandKind::task},
    {"reset_onboarding_status_cmd", CommandKind::task},
    {"save_onboarding_status_cmd", CommandKind::task},
    {"save_transcript", CommandKind::model},
    {"set_ui_locale", CommandKind::task},
    {"show_console", CommandKind::sync},
    {"take_startup_notice", CommandKind::task},
    {"toggle_console", CommandKind::sync},
    {"write_file_to_path", CommandKind::model},
    // Local database
    {"check_default_legacy_database", CommandKind::task},
    {"check_first_launch", CommandKind::task},
    {"check_homebrew_database", CommandKind::task},
    {"detect_legacy_database", CommandKind::task},
    {"get_database_directory", CommandKind::task},
    {"import_and_initialize_database", CommandKind::model},
    {"initialize_fresh_database", CommandKind::model},
    {"open_database_folder", CommandKind::task},
    {"select_legacy_database_path", CommandKind::task},
    // Audio devices and capture
    {"check_screen_recording_permission_command", CommandKind::task},
    {"check_system_audio_permissions_command", CommandKind::task},
    {"echo_cancellation_supported", CommandKind::sync},
    {"get_audio_devices", CommandKind::task},
    {"dismiss_meeting_call_offer", CommandKind::task},
    {"get_meeting_call_offer", CommandKind::task},
    {"get_system_audio_monitoring_status", CommandKind::task},
    {"is_audio_level_monitoring", CommandKind::task},
    {"list_system_audio_devices_command", CommandKind::task},
    {"request_screen_recording_permission_command", CommandKind::task},
    {"source_check_meeting", CommandKind::model},
    {"start_audio_level_monitoring", CommandKind::task},
    {"start_system_audio_capture_command", CommandKind::task},
    {"start_system_audio_monitoring", CommandKind::task},
    {"start_system_level_monitoring", CommandKind::task},
    {"stop_audio_level_monitoring", CommandKind::task},
    {"stop_system_audio_monitoring", CommandKind::task},
    {"stop_system_level_monitoring", CommandKind::task},
    {"trigger_microphone_permission", CommandKind::task},
    {"trigger_system_audio_permission_command", CommandKind::task},
    // Recording
    {"attempt_device_reconnect", CommandKind::task},
    {"auto_stop_set_scheduled_end", CommandKind::task},
    {"cleanup_checkpoints", CommandKind::task},
    {"get_active_audio_output", CommandKind::task},
    {"get_audio_backend_info", CommandKind::task},
    {"get_available_audio_backends", CommandKind::task},
    {"get_current_audio_backend", CommandKind::task},
    {"get_default_recordings_folder_path", CommandKind::task},
    {"get_meeting_folder_path", CommandKind::task},
    {"get_reconnection_status", CommandKind::task},
    {"get_recording_meeting_name", CommandKind::task},
    {"get_recording_preferences", CommandKind::task},
    {"get_recording_state", CommandKind::task},
    {"get_transcript_history", CommandKind::task},
    {"has_audio_checkpoints", CommandKind::task},
    {"is_recording", CommandKind::task},
    {"is_recording_paused", CommandKind::task},
    {"open_recordings_folder", CommandKind::task},
    {"pause_recording", CommandKind::task},
    {"poll_audio_device_events", CommandKind::task},
    {"recover_audio_from_checkpoints", CommandKind::task},
    {"resume_recording", CommandKind::task},
    {"select_recording_folder", CommandKind::task},
    {"set_audio_backend", CommandKind::task},
    {"set_recording_preferences", CommandKind::task},
    {"set_recordings_folder", CommandKind::task},
    {"start_recording", CommandKind::task},
    {"start_recording_with_devices", CommandKind::task},
    {"start_recording_with_devices_and_meeting", CommandKind::task},
    {"stop_recording", CommandKind::task},
    // Transcription dispatch
    {"get_transcription_status", CommandKind::sync},
    {"set_language_preference", CommandKind::task},
    // Whisper engine
    {"calculate_optimal_workers", CommandKind::task},
    {"check_resource_constraints", CommandKind::task},
    {"get_parallel_processing_status", CommandKind::task},
    {"get_system_resources", CommandKind::task},
    {"initialize_parallel_processor", CommandKind::task},
    {"open_models_folder", CommandKind::task},
    {"pause_parallel_processing", CommandKind::task},
    {"prepare_audio_chunks", CommandKind::task},
    {"resume_parallel_processing", CommandKind::task},
    {"start_parallel_processing", CommandKind::task},
    {"stop_parallel_processing", CommandKind::task},
    {"test_parallel_processing_setup", CommandKind::task},
    {"transcription_set_context_bias", CommandKind::task},
    {"whisper_cancel_download", CommandKind::task},
    {"whisper_delete_corrupted_model", CommandKind::task},
    {"whisper_download_model", CommandKind::model},
    {"whisper_get_available_models", CommandKind::task},
    {"whisper_get_current_model", CommandKind::task},
    {"whisper_get_models_directory", CommandKind::task},
    {"whisper_has_available_models", CommandKind::task},
    {"whisper_init", CommandKind::task},
    {"whisper_is_model_loaded", CommandKind::task},
    {"whisper_load_model", CommandKind::model},
    {"whisper_transcribe_audio", CommandKind::model},
    {"whisper_validate_model_ready", CommandKind::model},
    // Parakeet engine
    {"open_parakeet_models_folder", CommandKind::task},
    {"parakeet_cancel_download", CommandKind::task},
    {"parakeet_delete_corrupted_model", CommandKind::task},
    {"parakeet_download_model", CommandKind::model},
    {"parakeet_get_available_models", CommandKind::task},
    {"parakeet_get_current_model", CommandKind::task},
    {"parakeet_get_models_directory", CommandKind::task},
    {"parakeet_has_available_models", CommandKind::task},
    {"parakeet_init", CommandKind::task},
    {"parakeet_is_model_loaded", CommandKind::task},
    {"parakeet_load_model", CommandKind::model},
    {"parakeet_retry_download", CommandKind::model},
    {"parakeet_transcribe_audio", CommandKind::model},
    {"parakeet_validate_model_ready", CommandKind::model},
    // Meeting records interface
    {"add_recording_to_library", CommandKind::model},
    {"api_delete_meeting", CommandKind::task},
    {"api_get_meeting", CommandKind::task},
    {"api_get_meeting_metadata", CommandKind::task},
    {"api_get_meeting_notes", CommandKind::task},
    {"api_get_meeting_transcripts", CommandKind::task},
    {"api_get_meetings", CommandKind::task},
    {"api_rename_meeting_speaker", CommandKind::task},
    {"api_save_meeting_notes", CommandKind::task},
    {"api_save_meeting_title", CommandKind::task},
    {"api_save_transcript", CommandKind::task},
    {"api_search_transcripts", CommandKind::task},
    {"api_set_meeting_calendar_event", CommandKind::task},
    {"api_set_meeting_participants", CommandKind::task},
    {"api_update_transcript_speakers", CommandKind::task},
    {"api_update_transcript_text", CommandKind::task},
    {"list_recordings_not_in_library", CommandKind::task},
    {"open_external_url", CommandKind::task},
    {"open_meeting_folder", CommandKind::task},
    // Speaker diarization
    {"diarization_cancel_download", CommandKind::task},
    {"diarization_delete_model", CommandKind::task},
    {"diarization_download_model", CommandKind::model},
    {"diarization_get_current_model", CommandKind::task},
    {"diarization_get_models", CommandKind::task},
    {"diarization_init", CommandKind::task},
    {"diarization_is_enabled", CommandKind::task},
    {"diarization_load_model", CommandKind::model},
    {"diarization_run_for_meeting", CommandKind::model},
    {"diarization_set_enabled", CommandKind::task},
    {"diarization_unload_model", CommandKind::model},
    // Language-model providers
    {"delete_ollama_model", CommandKind::model},
    {"get_anthropic_models", CommandKind::model},
    {"get_groq_models", CommandKind::model},
    {"get_ollama_model_context", CommandKind::model},
    {"get_ollama_models", CommandKind::model},
    {"get_openai_models", CommandKind::model},
    {"pull_ollama_model", CommandKind::model},
    // Summary generation
    {"api_cancel_summary", CommandKind::task},
    {"api_delete_custom_template", CommandKind::task},
    {"api_get_full_template", CommandKind::task},
    {"api_get_last_template_id", CommandKind::task},
    {"api_get_summary", CommandKind::task},
    {"api_get_template_details", CommandKind::task},
    {"api_list_templates", CommandKind::task},
    {"api_process_transcript", CommandKind::task},
    {"api_save_custom_template", CommandKind::task},
    {"api_save_last_template_id", CommandKind::task},
    {"api_save_meeting_summary", CommandKind::task},
    {"api_validate_template", CommandKind::task},
    // Meeting insights
    {"api_ask_meeting", CommandKind::model},
    {"api_cancel_meeting_task", CommandKind::task},
    {"api_create_action_item", CommandKind::task},
    {"api_delete_action_item", CommandKind::task},
    {"api_draft_followup_email", CommandKind::model},
    {"api_extract_action_items", CommandKind::model},
    {"api_get_action_items", CommandKind::task},
    {"api_get_all_action_items", CommandKind::task},
    {"api_update_action_item", CommandKind::task},
    // Built-in model management
    {"builtin_ai_cancel_download", CommandKind::task},
    {"builtin_ai_delete_model", CommandKind::task},
    {"builtin_ai_download_model", CommandKind::model},
    {"builtin_ai_get_available_summary_model", CommandKind::task},
    {"builtin_ai_get_model_info", CommandKind::task},
    {"builtin_ai_get_recommended_model", CommandKind::task},
    {"builtin_ai_is_model_ready", CommandKind::task},
    {"builtin_ai_list_models", CommandKind::task},
    // Provider and transcription settings interface
    {"api_get_api_key", CommandKind::task},
    {"api_get_custom_openai_config", CommandKind::task},
    {"api_get_custom_transcript_config", CommandKind::task},
    {"api_get_custom_vocabulary", CommandKind::task},
    {"api_get_model_config", CommandKind::task},
    {"api_get_profile", CommandKind::model},
    {"api_get_summary_language", CommandKind::task},
    {"api_get_transcript_api_key", CommandKind::task},
    {"api_get_transcript_config", CommandKind::task},
    {"api_save_custom_openai_config", CommandKind::task},
    {"api_save_custom_transcript_config", CommandKind::task},
    {"api_save_custom_vocabulary", CommandKind::task},
    {"api_save_model_config", CommandKind::task},
    {"api_save_profile", CommandKind::model},
    {"api_save_summary_language", CommandKind::task},
    {"api_save_transcript_config", CommandKind::task},
    {"api_test_custom_openai_connection", CommandKind::model},
    {"api_test_custom_transcript_connection", CommandKind::model},
    {"api_update_profile", CommandKind::model},
    {"debug_backend_connection", CommandKind::model},
    {"get_openrouter_models", CommandKind::model},
    {"probe_custom_openai_window", CommandKind::model},
    {"test_backend_connection", CommandKind::model},
    // Import and retranscription
    {"cancel_import_command", CommandKind::task},
    {"cancel_retranscription_command", CommandKind::task},
    {"fetch_url_title_command", CommandKind::model},
    {"get_meeting_audio_path", CommandKind::task},
    {"get_meeting_missing_stretches", CommandKind::task},
    {"is_import_in_progress_command", CommandKind::task},
    {"is_retranscription_in_progress_command", CommandKind::task},
    {"select_and_validate_audio_command", CommandKind::model},
    {"start_import_audio_command", CommandKind::task},
    {"start_retranscription_command", CommandKind::task},
    {"start_url_import_command", CommandKind::task},
    {"validate_audio_file_command", CommandKind::model},
    // Dictation commands and text
    {"dictation_cancel", CommandKind::task},
    {"dictation_capabilities", CommandKind::task},
    {"dictation_copy", CommandKind::task},
    {"dictation_delete_history", CommandKind::task},
    {"dictation_delete_replacement", CommandKind::task},
    {"dictation_dismiss", CommandKind::task},
    {"dictation_edit_history", CommandKind::task},
    {"dictation_get_settings", CommandKind::task},
    {"dictation_has_permission", CommandKind::task},
    {"dictation_history", CommandKind::task},
    {"dictation_hotkey_running", CommandKind::task},
    {"dictation_is_active", CommandKind::task},
    {"dictation_request_permission", CommandKind::task},
    {"dictation_restore_history", CommandKind::task},
    {"dictation_resume_shortcut", CommandKind::task},
    {"dictation_save_replacement", CommandKind::task},
    {"dictation_save_settings", CommandKind::task},
    {"dictation_speech_settings", CommandKind::task},
    {"dictation_status", CommandKind::task},
    {"dictation_suspend_shortcut", CommandKind::task},
    {"dictation_toggle", CommandKind::model},
    // Notifications
    {"clear_notifications", CommandKind::task},
    {"get_notification_settings", CommandKind::task},
    {"get_notification_stats", CommandKind::task},
    {"get_system_dnd_status", CommandKind::task},
    {"initialize_notification_manager_manual", CommandKind::task},
    {"is_dnd_active", CommandKind::task},
    {"is_notification_system_ready", CommandKind::task},
    {"request_notification_permission", CommandKind::task},
    {"set_manual_dnd", CommandKind::task},
    {"set_notification_consent", CommandKind::task},
    {"set_notification_settings", CommandKind::task},
    {"show_notification", CommandKind::task},
    {"show_test_notification", CommandKind::task},
    {"test_notification_with_auto_consent", CommandKind::task},
    // Scheduling-service calendar and search
    {"vantiro_connect", CommandKind::model},
    {"vantiro_disconnect", CommandKind::model},
    {"vantiro_get_appointments_in_range", CommandKind::model},
    {"vantiro_get_auto_start", CommandKind::task},
    {"vantiro_get_calendar_events", CommandKind::model},
    {"vantiro_get_calendar_scopes", CommandKind::model},
    {"vantiro_get_status", CommandKind::task},
    {"vantiro_get_todays_appointments", CommandKind::model},
    {"vantiro_inference_endpoint", CommandKind::task},
    {"vantiro_is_connected", CommandKind::task},
    {"vantiro_is_scheduler_running", CommandKind::task},
    {"vantiro_refresh_appointments", CommandKind::model},
    {"vantiro_search_contacts", CommandKind::model},
    {"vantiro_search_conversations", CommandKind::model},
    {"vantiro_set_auto_start", CommandKind::task},
    {"vantiro_sign_in", CommandKind::model},
    {"vantiro_cancel_sign_in", CommandKind::task},
    {"vantiro_start_scheduler", CommandKind::task},
    {"vantiro_stop_scheduler", CommandKind::task},
    {"vantiro_sync_transcription", CommandKind::model},
    // Embedded web modules
    {"vantiro_module_badges", CommandKind::task},
    {"vantiro_module_hide_all", CommandKind::task},
    {"vantiro_module_open_path", CommandKind::task},
    {"vantiro_module_set_bounds", CommandKind::task},
    {"vantiro_module_set_theme", CommandKind::task},
    {"vantiro_module_show", CommandKind::task},
    {"vantiro_modules_prewarm", CommandKind::task},
    {"vantiro_web_sign_in", CommandKind::model},
    // Webhooks
    {"webhook_availability", CommandKind::task},
    {"webhook_delete", CommandKind::task},
    {"webhook_dispatch_meeting", CommandKind::model},
    {"webhook_list", CommandKind::task},
    {"webhook_save", CommandKind::task},
    {"webhook_test", CommandKind::model},
}};

// Positions in kNames ordered by length, then by bytes; kFirstOfLength[n] is where the names of n
// bytes begin.
constexpr auto kByLength = [] {
  // Holds positions rather than names, so kNames can stay grouped by subsystem while lookups use
  // another order. The whole array is computed during compilation, which leaves no work at startup
  // and no dependence on the order in which static objects are initialized.
  std::array<unsigned short, kCommandCount> order{};
  // Starts as 0, 1, 2 and so on, so that the sort only rearranges valid positions and each one
  // occurs exactly once. The largest is 281, well within an unsigned short.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<unsigned short>(i);
  // The sort need not be stable: names are asserted to be unique, so no two positions ever compare
  // as equal in a table that builds.
  std::sort(order.begin(), order.end(), [](unsigned short a, unsigned short b) {
    auto x = kNames[a].name, y = kNames[b].name;
    // Length decides first, which puts names of one length into one unbroken run; kFirstOfLength
    // depends on that. Within a run the order is by bytes, and find_command must search with the
    // same order. The seven names of 12 bytes come out as hide_console, is_recording,
    // show_console, webhook_list, webhook_save, webhook_test, whisper_init, although show_console
    // stands before is_recording in kNames.
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  return order;
}();

// Turns the sorted order into run boundaries: the names of n bytes occupy kByLength from
// kFirstOfLength[n] up to, but not including, kFirstOfLength[n + 1]. With seven names of 12 bytes,
// entry 12 is 0 and entry 13 is 7. A length that no name has gets two equal boundaries, which is
// an empty run.
constexpr auto kFirstOfLength = [] {
  // The indexes run from 0 to kMaxCommandLength + 1. The extra one at the end, 44, closes the run
  // of the longest names, so find_command can read size() + 1 for a name of 43 bytes without
  // leaving the array.
  std::array<unsigned short, kMaxCommandLength + 2> first{};
  std::size_t pos = 0;
  // `pos` is not reset between lengths. Because kByLength is sorted by length, the first name of
  // at least `len` bytes can never lie before the one found for a smaller length, so a single pass
  // over the names serves all lengths.
  for (std::size_t len = 0; len < first.size(); ++len) {
    while (pos < kByLength.size() && kNames[kByLength[pos]].name.size() < len) ++pos;
    // For lengths 0 to 12 this stores 0, as no name is shorter than 12 bytes. For 44 the scan has
    // passed every name and stores 282, the end of kByLength.
    first[len] = static_cast<unsigned short>(pos);
  }
  return first;
}();

// The front of the sorted order is a shortest name, so this ties the constant in the header to the
// real table. A constant set too high would make find_command refuse the shortest names before
// looking at them.
static_assert(kNames[kByLength.front()].name.size() == kMinCommandLength);
// The same check for the longest name, request_screen_recording_permission_command with 43 bytes.
// This constant also sizes kFirstOfLength, so a longer name needs it raised before the table can
// build again.
static_assert(kNames[kByLength.back()].name.size() == kMaxCommandLength);
// The model list of get_openrouter_models is fetched, and a file read for a page is opened, on the
// model executor, not in the dispatcher.
static_assert(std::count_if(kNames.begin(), kNames.end(), [](const CommandName& c) { return c.kind == CommandKind::sync; }) == 5);
// Equal names have equal length and bytes, so sorting puts them side by side and comparing
// neighbours finds any duplicate. With a duplicate, find_command could return only one of the two
// positions, and the other entry could never be bound or found.
static_assert(std::adjacent_find(kByLength.begin(), kByLength.end(), [](unsigned short a, unsigned short b) {
                return kNames[a].name == kNames[b].name;
              }) == kByLength.end(), "command names must be unique");

}  // namespace

// The span refers to the static table, so it stays valid for the whole run of the program and
// callers may keep it. Its indexes are the ones find_command returns.
std::span<const CommandName> command_names() { return kNames; }

// Finds the run of names with the right length, then does a binary search inside it. For
// "hide_console" the size is 12, the run is positions 0 to 6 of kByLength, and the match is at
// position 0 there. The result is 2, its place in kNames after complete_onboarding and
// get_onboarding_status.
std::optional<std::size_t> find_command(std::string_view name) {
  // This check must come before the array reads below: it keeps size() + 1 at 44 or less, the last
  // index of kFirstOfLength. An empty name is refused here too.
  if (name.size() < kMinCommandLength || name.size() > kMaxCommandLength) return std::nullopt;
  auto begin = kByLength.begin() + kFirstOfLength[name.size()];
  // The start of the next longer run is the end of this one. For names of 43 bytes that is the end
  // of kByLength itself.
  auto end = kByLength.begin() + kFirstOfLength[name.size() + 1];
  // The comparison is by bytes alone, which agrees with the sort order because all names in the
  // range have the same length. The range holds positions, so each one is turned into its name
  // before it is compared with the text searched for.
  auto it = std::lower_bound(begin, end, name, [](unsigned short i, std::string_view n) { return kNames[i].name < n; });
  // lower_bound gives the first name that is not less than the one wanted, which need not be
  // equal. "is_recordinh" lands on show_console and is refused by the second test. The test for
  // `end` has to come first, since for an empty run, or a name sorting after all others, there is
  // no element to read.
  if (it == end || kNames[*it].name != name) return std::nullopt;
  // Dereferencing gives the position in kNames, not the place within kByLength; bodies_ is laid
  // out by the former.
  return *it;
}

// Each of the three refusals returns before bodies_ is touched, so a failed call leaves the table
// as it was. Nothing here takes a lock, which is why binding has to be finished before other
// threads start looking commands up.
Status CommandTable::bind(std::string_view name, CommandFn fn) {
  auto index = find_command(name);
  if (!index) return fail("Not a command of this application: " + std::string(name));
  // An empty function is how an unbound slot is recognised. Accepting one would report success
  // while find still answered that the command does not exist.
  if (!fn) return fail("No body given for command " + std::string(name));
  // The body bound first stays in place. Replacing it would also change the function behind any
  // Entry already handed out, because an Entry points at the slot.
  if (bodies_[*index]) return fail("Command bound twice: " + std::string(name));
  bodies_[*index] = std::move(fn);
  return ok();
}

// Combines the fixed entry and the bound body for one position, without copying either.
std::optional<CommandTable::Entry> CommandTable::find(std::string_view name) const {
  auto index = find_command(name);
  // The index is tested first because an unknown name has no slot to look at. Both cases give the
  // same empty answer, so a caller that must tell an unknown name from an unbound one has to ask
  // find_command as well.
  if (!index || !bodies_[*index]) return std::nullopt;
  // The name pointer refers to the static table, but the body pointer refers to a slot inside this
  // CommandTable, so an Entry must not outlive the table it came from.
  return Entry{&kNames[*index], &bodies_[*index]};
}

// Counts the filled slots afresh on every call, going through all 282, so there is no separate
// counter for bind to keep in step. The result equals kCommandCount once every name has a body.
std::size_t CommandTable::bound_count() const {
  return static_cast<std::size_t>(std::count_if(bodies_.begin(), bodies_.end(), [](const CommandFn& f) { return bool(f); }));
}

}  // namespace vl::app
