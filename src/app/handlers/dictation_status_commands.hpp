#pragma once
// The overlay's and the interface's dictation commands: the status, dismissing a result or an
// error, copying a text, what dictation can do here, and the system speech settings (which exist
// only on macOS).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "dictation/state.hpp"

namespace vl::dictation {

// Connected by the composition root; every member is required.
struct DictationStatusHooks {
  std::shared_ptr<DictationStatusHub> hub;
  // hide_dictation_pill.
  std::function<void(shell::App&)> hide_pill;
  // The clipboard's text write; its error text is the command's.
  std::function<Status(const std::string& text)> write_clipboard;
  // get_language_preference.
  std::function<std::optional<std::string>()> language_preference;
  // Whether the session has a desktop the shortcut and the typing work in; unset: not said.
  std::function<bool()> typing_desktop;
};

// dictation_status, dictation_dismiss, dictation_copy (argument `text`), dictation_capabilities
// and dictation_speech_settings.
std::vector<std::pair<std::string_view, CommandFn>> dictation_status_commands(
    std::shared_ptr<const DictationStatusHooks> hooks);

}  // namespace vl::dictation
