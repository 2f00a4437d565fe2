/*
 * Builds dictation from its parts and joins them with callbacks. wire_dictation goes in a fixed
 * order: the status hub, the hotkeys and the pill, the history, partial transcription, the
 * session, cleanup and voice edit, the delivery of text, the toggle, the shortcut installer and
 * last the commands. Many callbacks copy a shared handle when they are made, so a part must exist
 * before the step that hands it on. The hub's generation counter is given to the hotkeys, the
 * partials, the session and the cleanup. DictationWiring::shutdown stops the parts, and
 * add_dictation_connections reports which callbacks are filled.
 */
#include "app/dictation_wiring.hpp"

#include <cstdlib>

#include "app/handlers/dictation_history_commands.hpp"
#include "app/handlers/dictation_settings_commands.hpp"
#include "app/handlers/dictation_status_commands.hpp"
#include "app/handlers/onboarding_complete.hpp"
#include "dictation/capture.hpp"
#include "dictation/history_store.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/hotkey_install.hpp"
#include "dictation/incremental.hpp"
#include "dictation/inject.hpp"
#include "dictation/inject_x11.hpp"
#include "dictation/model.hpp"
#include "dictation/pill.hpp"
#include "dictation/polish.hpp"
#include "dictation/session.hpp"
#include "dictation/session_adapters.hpp"
#include "dictation/sound.hpp"
#include "dictation/state.hpp"
#include "dictation/text_steps.hpp"
#include "dictation/toggle.hpp"
#include "dictation/transcribe.hpp"
#include "dictation/voice_edit.hpp"
#include "recording/lifecycle_wiring.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_service.hpp"
#include "runtime/task_pool.hpp"
#include "shell/app.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/store_file.hpp"
#include "transcription/transcription_service.hpp"
#include "transcription/vocabulary.hpp"
#include "tray/tray_service.hpp"

namespace vl::app {
namespace {

// The sound and the recording service are copied here and used later without a null check, so both
// must be in the assembly before the session is built.
dictation::DictationSessionParts session_parts(Assembly& a, std::shared_ptr<dictation::IncrementalTranscriber> partials) {
  dictation::DictationSessionParts parts;
  parts.microphone = dictation::capture_service_microphone(a.dictation_capture);
  parts.start_partials = dictation::incremental_partials(std::move(partials));
  parts.resample = dictation::resample_dictation_audio;
  parts.split_at_pauses = dictation::split_at_pauses;
  parts.join_texts = dictation::join_stretch_texts;
  parts.transcribe = dictation::dictation_transcriber(a.dictation_model);
  parts.correct_vocabulary = [](const std::string& text, const std::vector<std::string>& terms) {
    return transcription::apply_vocabulary_corrections(text, terms);
  };
  parts.play_sound = [sound = a.dictation_sound](bool start) { sound->play_dictation_sound(start); };
  // Read at each call, so the session also sees a meeting recording that began after the wiring.
  parts.recording_active = [recording = a.recording] { return recording->is_recording.load(); };
  return parts;
}

// Needs the session, history, injector, voice edit and cleanup to be in a.dictation already. The
// session is dereferenced at once, and the other handles are copied, so one that is built later
// would stay null inside its callback.
dictation::DictationToggleParts toggle_parts(Assembly& a, shell::App& app) {
  dictation::DictationToggleParts p;
  dictation::DictationSession& session = *a.dictation->session;
  p.load_settings = [&app] { return dictation::load_dictation_settings(app); };
  // Asked for at each call and not kept here, so a microphone chosen after the wiring is found
  // too.
  p.preferred_microphone = [stores = a.store_files] {
    return audio::load_recording_preferences_or_defaults(*stores).preferred_mic_device;
  };
  p.parses = dictation::parses_as_hotkey_text;
  p.acquire_capture = [&session](std::optional<std::string> microphone) {
    return session.acquire_dictation_capture(std::move(microphone));
  };
  p.arm_capture = [&session] { return session.arm_dictation_capture(); };
  p.active = [&session] { return session.active(); };
  // The generation is handed on unchanged, here as in finish_session, the AI cleanup and the voice
  // edit, so each of them gets the number the toggle gave it.
  p.begin_session = [&session, &app](std::vector<std::string> vocabulary, bool boost, std::string language,
                                     std::uint64_t generation) {
    session.begin_dictation_session(app, std::move(vocabulary), boost, std::move(language), generation);
  };
  p.finish_session = [&session, &app](const dictation::DictationTakeSettings& settings,
                                      const std::vector<std::string>& vocabulary, std::uint64_t generation) {
    return session.finish_dictation_session(app, settings, vocabulary, generation);
  };
  p.cancel_session = [&session] { session.cancel_dictation_session(); };
  p.capture_foreground_app = dictation::capture_foreground_app;
  p.ensure_pill_visible = [pill = a.dictation_pill, &app] { pill->ensure_dictation_pill_visible(app); };
  p.show_pill = [pill = a.dictation_pill, &app] { pill->show_dictation_pill(app); };
  p.hide_pill = [pill = a.dictation_pill, &app] { pill->hide_dictation_pill(app); };
  p.set_cancel_key = [hotkeys = a.dictation_hotkeys](bool bind) { hotkeys->set_dictation_cancel_key(bind); };
  // The tray is the one handle here that may be null; the tooltip is then left alone and dictation
  // works without it.
  p.set_tray_tooltip = [tray = a.tray, &app](bool listening) {
    if (tray) tray->set_tray_dictation_tooltip(app, listening);
  };
  p.play_sound = [sound = a.dictation_sound](bool start) { sound->play_dictation_sound(start); };
  p.load_custom_vocabulary = [&app] { return audio::load_custom_vocabulary(app); };
  p.load_replacements = [history = a.dictation->history] { return history->load_dictation_replacements(); };
  p.record_history = [history = a.dictation->history](const dictation::Entry& entry) {
    return history->record_dictation_history(entry);
  };
  // Combines the dictation settings of this take with the language preference of transcription,
  // which is read at the moment of the call.
  p.resolve_language = [transcription = a.transcription](const dictation::DictationSettings& settings) {
    return dictation::resolve_dictation_language(settings, transcription->language_preference());
  };
  // Must come before run_ai_cleanup is set below, because this assignment replaces the whole set
  // of text steps.
  p.text = dictation::rule_text_steps();
  // The toggle takes the kind of delivery as text, so the injector's value is turned into its name
  // here; a failed delivery keeps its error.
  p.deliver = [injector = a.dictation->injector](const std::string& text, const dictation::PasteTarget& target,
                                                 const dictation::DictationSettings& settings) -> Result<std::string> {
    auto delivery = injector->deliver_dictation_text(text, target, settings);
    if (!delivery) return delivery.error();
    return std::string(dictation::delivery_name(*delivery));
  };
  p.set_last_result = [injector = a.dictation->injector](const std::string& text) { injector->set_last_result(text); };
  p.new_id = [] { return crypto::uuid_v4(); };
  // The take is passed on as a Result, so a failed take reaches the voice edit as well, together
  // with the selection and the generation.
  p.run_voice_edit = [edit = a.dictation->voice_edit, &app](const Result<dictation::DictationOutcome>& take,
                                                           std::optional<dictation::EditSelection> selection,
                                                           std::uint64_t generation) {
    edit->run_voice_edit(app, take, std::move(selection), generation);
  };
  // Puts the AI step into the rule-based set assigned above. The cleaned text and its notice are
  // moved into the outcome type that the toggle expects.
  p.text.run_ai_cleanup = [cleanup = a.dictation->cleanup, &app](const std::string& text,
                                                                  const std::vector<std::string>& vocabulary,
                                                                  std::uint64_t generation) {
    dictation::CleanupResult result = cleanup->run_ai_cleanup(app, text, vocabulary, generation);
    return dictation::CleanupOutcome{std::move(result.text), std::move(result.notice)};
  };
  return p;
}

// The hotkey thread and the overlay window.
void connect_dictation_desktop(Assembly& a, shell::App& app) {
  // Runs once a.dictation_state and a.dictation exist, since both are dereferenced here, and
  // before the later parts, which copy the hotkeys and pill handles made below.
  dictation::HotkeyEnvironment hotkeys;
  hotkeys.create_hook = dictation::create_x11_keyboard_hook;
  // Plain pointers into the hub, which do not keep it alive: the hub must outlive the hotkeys and
  // their thread.
  hotkeys.generation = &a.dictation_state->generation;
  hotkeys.busy = &a.dictation_state->finishing;
  // By reference: the hub's reports hold the hotkeys, so a shared handle here would be a cycle.
  dictation::DictationStatusHub& state = *a.dictation_state;
  hotkeys.dictation_active = [&state] { return state.active(); };
  hotkeys.emit_dictation_cancelled = [&state](shell::App&) { state.emit_dictation_cancelled(); };
  hotkeys.emit_dictation_error = [&state](shell::App&, const std::string& message) {
    state.emit_dictation_error(message);
  };
  // The injector is built once the history exists; a press can only come after the wiring.
  hotkeys.paste_last_dictation_result = [&w = *a.dictation](shell::App&) {
    if (w.injector) w.injector->paste_last_dictation_result();
  };
  // The pool's answer is returned, so the hotkeys can tell when a task was not taken.
  hotkeys.spawn = [pool = a.tasks](std::function<void()> task) { return pool->post(std::move(task)); };
  a.dictation_hotkeys = std::make_shared<dictation::DictationHotkeys>(std::move(hotkeys));
  app.manage(a.dictation_hotkeys);
  a.dictation_pill = std::make_shared<dictation::DictationPill>();
  app.manage(a.dictation_pill);
  // Only stored here; the window is prepared when the set-up calls this hook with its own app.
  a.setup.prepare_dictation_pill_window = [pill = a.dictation_pill](shell::App& app) {
    return pill->prepare_dictation_pill_window(app);
  };
}

// The clipboard and paste chord of the desktop, and the delivery over them.
void build_dictation_delivery(Assembly& a, shell::App& app) {
  // Copies the history and pill handles into the injector's hooks, so it runs after both exist and
  // before toggle_parts and the status commands, which copy the injector.
  DictationWiring& w = *a.dictation;
  std::shared_ptr<dictation::DesktopClipboard> clipboard;
  std::shared_ptr<dictation::PasteKeys> keys;
  // One X11 desktop serves as both the clipboard and the paste keys. w.desktop is set only when it
  // opens, so without a display shutdown has no desktop to stop, and the wiring still goes on with
  // NoDesktop in both roles.
  if (auto desktop = dictation::X11Desktop::open()) {
    w.desktop = *desktop;
    clipboard = w.desktop;
    keys = w.desktop;
  } else {
    log::info("dictation", "Dictation: {}; dictated text cannot be copied or pasted", desktop.error_text());
    auto none = std::make_shared<dictation::NoDesktop>();
    clipboard = none;
    keys = none;
  }
  dictation::InjectorHooks hooks;
  hooks.foreground_app = dictation::capture_foreground_app;
  hooks.load_settings = [&app] { return dictation::load_dictation_settings(app); };
  hooks.latest_history_text = [history = w.history] { return history->latest_dictation_text(); };
  hooks.show_pill = [pill = a.dictation_pill, &app] { pill->show_dictation_pill(app); };
  // Refers to the hub without owning it, although the injector is also given the hub itself; the
  // hub must outlive both uses.
  hooks.take_listening = [&state = *a.dictation_state] { return state.active(); };
  w.injector = std::make_shared<dictation::DictationInjector>(*a.dictation_state, clipboard, keys, std::move(hooks));
}

// Comes after build_dictation_delivery, because the clipboard callback copies the injector as it
// is now.
Status bind_dictation_status_commands(Assembly& a) {
  auto status = std::make_shared<dictation::DictationStatusHooks>();
  status->hub = a.dictation_state;
  status->hide_pill = [pill = a.dictation_pill](shell::App& app) { pill->hide_dictation_pill(app); };
  // Goes through the clipboard the injector was built with, so this command and the delivery of
  // dictated text share one clipboard, with or without a display.
  status->write_clipboard = [injector = a.dictation->injector](const std::string& text) -> Status {
    auto written = injector->clipboard().write_text(text);
    if (!written) return written.error();
    return ok();
  };
  status->language_preference = [transcription = a.transcription] { return transcription->language_preference(); };
  // The shortcut and the typing need an X11 display (Xorg, or XWayland under Wayland).
  status->typing_desktop = [] {
    // Looked up at each call. A value such as ":0" counts as a desktop; an unset or an empty
    // variable does not.
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
  };
  // Kept before the commands are bound, so the hooks can still be listed by
  // add_dictation_connections when a binding fails.
  a.dictation->status_hooks = status;
  for (const auto& [name, fn] : dictation::dictation_status_commands(status)) VL_TRY(a.commands.bind(name, fn));
  return ok();
}

}  // namespace

// Stops the toggle and the installer first, so that they start nothing new while the session is
// cancelled and the partial transcriber is shut down. The desktop goes last, since the injector
// delivers through it. Each handle is checked, so this also works after a wiring that ended early.
void DictationWiring::shutdown() {
  if (toggle) toggle->stop();
  if (installer) installer->stop();
  if (session) session->cancel_dictation_session();
  if (partials) partials->shutdown();
  if (injector) injector->stop();
  if (desktop) desktop->stop();
}

// Expects the capture, model, sound, recording, transcription, store files and task pool to be in
// the assembly already; only the tray is checked for null. It returns at the first command that
// cannot be bound, and the parts built by then stay in the assembly.
Status wire_dictation(Assembly& a, shell::App& app) {
  a.dictation_state = std::make_shared<dictation::DictationStatusHub>();
  app.manage(a.dictation_state);
  a.dictation = std::make_shared<DictationWiring>();
  DictationWiring& w = *a.dictation;
  connect_dictation_desktop(a, app);
  // Made early because the delivery, the toggle and the history commands all copy this handle. Its
  // changes go out as events of the app, which is held by reference.
  w.history = std::make_shared<dictation::DictationHistoryStore>(
      a.store_files, dictation::dictation_history_store_path,
      [&app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); });
  app.manage(w.history);
  // Finishing the dictation-only first launch asks whether a dictation was tried.
  app.manage(std::make_shared<onboarding::DictationSettingsReader>(onboarding::DictationSettingsReader{[&app] {
    dictation::DictationSettings settings = dictation::load_dictation_settings(app);
    return onboarding::DictationFlags{settings.enabled, settings.onboardingComplete};
  }}));

  // Partial text comes from the same model handle that session_parts gives to the session for its
  // own transcription.
  dictation::PartialTranscriptionHooks partial_hooks;
  partial_hooks.transcribe = dictation::dictation_transcriber(a.dictation_model);
  partial_hooks.parakeet_model_loaded = [model = a.dictation_model] { return model->is_parakeet_model_loaded(); };
  partial_hooks.compact_pill = [pill = a.dictation_pill](shell::App& app) { pill->compact_dictation_pill(app); };
  w.partials = std::make_shared<dictation::IncrementalTranscriber>(std::move(partial_hooks), a.dictation_state->generation);
  // Takes the partials just built, and the same generation counter that they were given.
  w.session = std::make_shared<dictation::DictationSession>(session_parts(a, w.partials), a.dictation_state->generation);
  app.manage(w.session);

  // References for the callbacks below, which therefore keep neither the hub nor the session alive
  // and must not be called once these are gone.
  dictation::DictationStatusHub& state = *a.dictation_state;
  dictation::DictationSession& session = *w.session;
  dictation::DictationReportHooks reports;
  reports.emit_all = [&app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
  reports.emit_to = [&app](std::string_view window, std::string_view event, const nlohmann::json& payload) {
    app.emit_to(window, event, payload);
  };
  // This shared handle makes the hub own the hotkeys, which is why the hotkeys refer back to the
  // hub only by reference and pointer.
  reports.set_cancel_key = [hotkeys = a.dictation_hotkeys](bool bind) { hotkeys->set_dictation_cancel_key(bind); };
  reports.cancel_session = [&session] { session.cancel_dictation_session(); };
  reports.set_tray_tooltip = [tray = a.tray, &app](bool listening) {
    if (tray) tray->set_tray_dictation_tooltip(app, listening);
  };
  reports.show_pill = [pill = a.dictation_pill, &app] { pill->show_dictation_pill(app); };
  reports.hide_pill = [pill = a.dictation_pill, &app] { pill->hide_dictation_pill(app); };
  reports.active = [&session] { return session.active(); };
  reports.level = [captures = a.dictation_capture] { return captures->dictation_level(); };
  // The hub was made before the session and the hotkeys and gets its way to reach them only here.
  // Its reports should not be needed before this line.
  state.connect(std::move(reports));

  // Both text helpers get the summary service as it stands in a.summary now. They are made before
  // toggle_parts runs, which copies them into the toggle.
  w.cleanup = std::make_shared<dictation::AiCleanup>(state.generation, a.summary);
  dictation::VoiceEditHooks edit_hooks;
  edit_hooks.show_pill = [pill = a.dictation_pill](shell::App& app) { pill->show_dictation_pill(app); };
  edit_hooks.hide_pill = [pill = a.dictation_pill](shell::App& app) { pill->hide_dictation_pill(app); };
  edit_hooks.native_request = dictation::native_bridge_request;
  w.voice_edit = std::make_shared<dictation::VoiceEdit>(state, a.summary, std::move(edit_hooks));

  // The order of these two steps matters: toggle_parts copies w.injector, so a toggle built first
  // would hold a null injector and fail at its first delivery.
  build_dictation_delivery(a, app);
  w.toggle = std::make_shared<dictation::DictationToggle>(state, toggle_parts(a, app));

  dictation::ShortcutInstallerParts install;
  install.load_settings = [&app] { return dictation::load_dictation_settings(app); };
  install.parses = dictation::parses_as_hotkey_text;
  // The result is dropped on purpose: a warm-up that does not start is not reported to the
  // installer.
  install.warm_up = [model = a.dictation_model] { (void)model->spawn_warm_up(); };
  // The request is optional, and an empty one is passed to the session as it is.
  install.hold_microphone_ready = [&session](std::optional<dictation::ReadyMicrophone> request) {
    session.hold_microphone_ready(std::move(request));
  };
  install.active = [&session] { return session.active(); };
  install.recording_active = [recording = a.recording] { return recording->is_recording.load(); };
  install.preferred_microphone = [stores = a.store_files] {
    return audio::load_recording_preferences_or_defaults(*stores).preferred_mic_device;
  };
  // Gets the hotkeys and the toggle as objects and not as shared handles. Both stay owned by the
  // assembly, which has to keep them for as long as the installer is in use.
  w.installer = std::make_shared<dictation::DictationShortcutInstaller>(state, *a.dictation_hotkeys, *w.toggle,
                                                                       std::move(install));
  // No shortcut is installed during the wiring. The hook holds the installer and starts it when
  // the set-up runs.
  a.setup.init_dictation_at_startup = [installer = w.installer](shell::App& app) {
    installer->init_dictation_at_startup(app);
  };

  // One set of hooks serves both the settings commands and the shortcut commands bound below, so
  // the two lists work on the same lock, session and installer.
  auto hooks = std::make_shared<dictation::DictationSettingsHooks>();
  hooks->parses = dictation::parses_as_hotkey_text;
  // Each true answer must be followed by one call of unlock_toggle, on failure paths too;
  // otherwise the toggle lock stays held. After a false answer unlock_toggle must not be called.
  hooks->try_lock_toggle = [&state] { return state.toggle_lock.try_lock(); };
  hooks->unlock_toggle = [&state] { state.toggle_lock.unlock(); };
  // Covers the time after listening as well: with active() false and `finishing` still true, a
  // take counts as running.
  hooks->take_running = [&state, &session] { return session.active() || state.finishing.load(); };
  hooks->install_hotkeys = [installer = w.installer](shell::App& app, const dictation::DictationSettings& settings) {
    installer->install_dictation_hotkeys(app, settings);
  };
  hooks->toggle = [toggle = w.toggle] { toggle->run_dictation_toggle(false); };
  hooks->suspend_hotkeys = [installer = w.installer] { return installer->suspend_dictation_hotkey(); };
  // Goes through the hub and not straight to the session, the same way the hotkeys report a
  // cancel.
  hooks->cancel = [&state] { state.emit_dictation_cancelled(); };
  hooks->listening = [&session] { return session.active(); };
  // The hotkeys count as running while they have a command sender to give out.
  hooks->hotkey_running = [hotkeys = a.dictation_hotkeys] { return hotkeys->command_sender().has_value(); };
  w.settings_hooks = hooks;
  for (const auto& [name, fn] : dictation::dictation_settings_commands(hooks)) VL_TRY(a.commands.bind(name, fn));
  for (const auto& [name, fn] : dictation::dictation_shortcut_commands(hooks)) VL_TRY(a.commands.bind(name, fn));
  // Loads the settings at each call, so the history commands follow a change made after the
  // wiring.
  auto settings = [](shell::App& app) { return dictation::load_dictation_settings(app); };
  for (const auto& [name, fn] : dictation::dictation_history_commands(w.history, settings))
    VL_TRY(a.commands.bind(name, fn));
  // Last, because it needs the pill, the injector and the hub, and its failure ends the wiring
  // like that of the bindings above.
  VL_TRY(bind_dictation_status_commands(a));
  return ok();
}

// Queues a toggle on the model executor and returns at once. Success means only that the task was
// taken, not that dictation started or stopped.
Status toggle_dictation_later(const Assembly& a) {
  if (!a.dictation || !a.dictation->toggle || !a.model_work) return fail("dictation is not available");
  // The task owns a handle to the toggle, so the toggle stays alive until the task has run. A
  // refused post is reported as the program shutting down.
  if (!a.model_work->post([toggle = a.dictation->toggle] { toggle->run_dictation_toggle(false); }))
    return fail("the program is shutting down");
  return ok();
}

// Gives pairs of a name and whether that piece is present. It calls none of the callbacks, so it
// has no effect on a running dictation.
void add_dictation_connections(const Assembly& a, std::vector<Assembly::Connection>& out) {
  // For a std::function the cast is true when it holds a target; what the target itself captured,
  // perhaps a null handle, is not looked at.
  auto add = [&out](const char* name, const auto& fn) { out.push_back({name, static_cast<bool>(fn)}); };
  out.push_back({"dictation", a.dictation != nullptr});
  out.push_back({"dictation_state", a.dictation_state != nullptr});
  // wire_dictation sets settings_hooks after it has built the parts, so without them the list ends
  // after the first two entries. The code below relies on this check when it dereferences both
  // handles.
  if (!a.dictation || !a.dictation->settings_hooks) return;
  const DictationWiring& w = *a.dictation;
  out.push_back({"dictation.session", w.session != nullptr});
  out.push_back({"dictation.partials", w.partials != nullptr});
  out.push_back({"dictation.toggle", w.toggle != nullptr});
  out.push_back({"dictation.installer", w.installer != nullptr});
  out.push_back({"dictation.history", w.history != nullptr});
  out.push_back({"dictation.ai_cleanup", w.cleanup != nullptr});
  out.push_back({"dictation.voice_edit", w.voice_edit != nullptr});
  if (w.toggle) {
    // Read from the toggle itself, so the list shows the callbacks it really holds and not those
    // that toggle_parts meant to give it.
    const dictation::DictationToggleParts& t = w.toggle->parts();
    add("dictation.toggle.load_settings", t.load_settings);
    add("dictation.toggle.preferred_microphone", t.preferred_microphone);
    add("dictation.toggle.acquire_capture", t.acquire_capture);
    add("dictation.toggle.arm_capture", t.arm_capture);
    add("dictation.toggle.begin_session", t.begin_session);
    add("dictation.toggle.finish_session", t.finish_session);
    add("dictation.toggle.cancel_session", t.cancel_session);
    add("dictation.toggle.capture_foreground_app", t.capture_foreground_app);
    add("dictation.toggle.set_cancel_key", t.set_cancel_key);
    add("dictation.toggle.set_tray_tooltip", t.set_tray_tooltip);
    add("dictation.toggle.play_sound", t.play_sound);
    add("dictation.toggle.load_custom_vocabulary", t.load_custom_vocabulary);
    add("dictation.toggle.load_replacements", t.load_replacements);
    add("dictation.toggle.resolve_language", t.resolve_language);
    // The steps under t.text come from rule_text_steps, except run_ai_cleanup, which toggle_parts
    // sets on its own.
    add("dictation.toggle.detect_text_language", t.text.detect_text_language);
    add("dictation.toggle.remove_filler_words", t.text.remove_filler_words);
    add("dictation.toggle.apply_voice_commands", t.text.apply_voice_commands);
    add("dictation.toggle.run_ai_cleanup", t.text.run_ai_cleanup);
    add("dictation.toggle.apply_replacements", t.text.apply_replacements);
    add("dictation.toggle.app_style_category", t.text.app_style_category);
    add("dictation.toggle.apply_tone_punctuation", t.text.apply_tone_punctuation);
    add("dictation.toggle.record_history", t.record_history);
    add("dictation.toggle.deliver", t.deliver);
    add("dictation.toggle.set_last_result", t.set_last_result);
    add("dictation.toggle.new_id", t.new_id);
    add("dictation.toggle.run_voice_edit", t.run_voice_edit);
  }
  const dictation::DictationSettingsHooks& h = *w.settings_hooks;
  add("dictation.parses", h.parses);
  add("dictation.try_lock_toggle", h.try_lock_toggle);
  add("dictation.unlock_toggle", h.unlock_toggle);
  add("dictation.take_running", h.take_running);
  add("dictation.install_hotkeys", h.install_hotkeys);
  add("dictation.toggle_command", h.toggle);
  add("dictation.suspend_hotkeys", h.suspend_hotkeys);
  add("dictation.cancel", h.cancel);
  add("dictation.listening", h.listening);
  add("dictation.hotkey_running", h.hotkey_running);
  out.push_back({"dictation.injector", w.injector != nullptr});
  if (w.injector) {
    const dictation::InjectorHooks& i = w.injector->hooks();
    add("dictation.injector.foreground_app", i.foreground_app);
    add("dictation.injector.load_settings", i.load_settings);
    add("dictation.injector.latest_history_text", i.latest_history_text);
    add("dictation.injector.show_pill", i.show_pill);
    add("dictation.injector.take_listening", i.take_listening);
  }
  // Checked apart from settings_hooks because it is set later: when a settings or history command
  // fails to bind, the first exists and this one is still null.
  if (const auto& s = w.status_hooks) {
    out.push_back({"dictation.status.hub", s->hub != nullptr});
    add("dictation.status.hide_pill", s->hide_pill);
    add("dictation.status.write_clipboard", s->write_clipboard);
    add("dictation.status.language_preference", s->language_preference);
  }
}

}  // namespace vl::app
