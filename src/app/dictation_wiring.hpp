#pragma once
// Dictation in the assembly: the state, the session over the capture service and the partial
// transcriber, the toggle, the shortcut installer, the hotkey thread, the overlay window and the
// dictation commands.
#include <memory>
#include <vector>

#include "app/assembly.hpp"

namespace vl::dictation {
struct DictationSettingsHooks;
class DictationSession;
class IncrementalTranscriber;
class DictationToggle;
class DictationShortcutInstaller;
class DictationHistoryStore;
class AiCleanup;
class VoiceEdit;
class DictationInjector;
class X11Desktop;
struct DictationStatusHooks;
}  // namespace vl::dictation

namespace vl::app {

struct DictationWiring {
  std::shared_ptr<dictation::IncrementalTranscriber> partials;
  std::shared_ptr<dictation::DictationSession> session;
  std::shared_ptr<dictation::DictationToggle> toggle;
  std::shared_ptr<dictation::DictationShortcutInstaller> installer;
  std::shared_ptr<dictation::DictationSettingsHooks> settings_hooks;
  // The history and replacements; the takes record into it and read its replacements.
  std::shared_ptr<dictation::DictationHistoryStore> history;
  // The finished take's AI clean-up and voice edit on the summary model's connections; both run
  // on the toggle's worker thread.
  std::shared_ptr<dictation::AiCleanup> cleanup;
  std::shared_ptr<dictation::VoiceEdit> voice_edit;
  // Delivery and paste-last over the X11 clipboard and paste chord (the desktop is null without
  // a display; the clipboard calls then fail with their own text).
  std::shared_ptr<dictation::X11Desktop> desktop;
  std::shared_ptr<dictation::DictationInjector> injector;
  std::shared_ptr<dictation::DictationStatusHooks> status_hooks;

  // After the hotkey thread has stopped: the action tasks, the time limit, the microphone
  // keeper, the level stream, the take and its partial transcriber, a clipboard restore still
  // waiting for its reader, and the clipboard's owner.
  void shutdown();
};

// Builds dictation's services and binds its commands; after the tray, the capture service, the
// speech model and the sounds. Fails only on a binding mistake.
Status wire_dictation(Assembly& assembly, shell::App& app);

// The tray's dictation item: a toggle on the model executor.
Status toggle_dictation_later(const Assembly& assembly);

// The dictation connections, for Assembly::connections().
void add_dictation_connections(const Assembly& assembly, std::vector<Assembly::Connection>& out);

}  // namespace vl::app
