/*
 * Answers the overlay's questions about dictation from the shared status hub and the connected
 * hooks. Dismissing works on a snapshot of the status: if it shows a result or an error, the pill
 * is hidden first and the hub is then set to idle. The hooks are called without a check, except
 * typing_desktop.
 */
#include "app/handlers/dictation_status_commands.hpp"

#include <nlohmann/json.hpp>

#include "dictation/native.hpp"

namespace vl::dictation {
namespace {

using StatusHooks = std::shared_ptr<const DictationStatusHooks>;

// Only adapts the type: plain json keeps its keys sorted, so the answer has them in that order,
// not in the order of insertion.
nlohmann::ordered_json ordered(const nlohmann::json& value) { return nlohmann::ordered_json(value); }

CommandResult status(const DictationStatusHooks& hooks, CommandContext&) { return ordered(hooks.hub->status()); }

CommandResult dismiss(const DictationStatusHooks& hooks, CommandContext& context) {
  // The copy is looked at after the status lock is given back: publishing takes it again.
  const nlohmann::json current = hooks.hub->status();
  const auto state = current.find("state");
  // The checks must stay in this order: get_ref throws when the value is not a string. A missing
  // or non-string state counts as nothing to dismiss.
  const bool shown = state != current.end() && state->is_string() &&
                     (state->get_ref<const std::string&>() == "result" || state->get_ref<const std::string&>() == "error");
  if (shown) {
    hooks.hide_pill(context.app());
    hooks.hub->set_state(DictationState::idle);
  }
  return nullptr;
}

CommandResult copy(const DictationStatusHooks& hooks, CommandContext& context) {
  auto text = context.arg<std::string>("text");
  if (!text) return text.error();
  VL_TRY(hooks.write_clipboard(*text));
  return nullptr;
}

CommandResult capabilities(const DictationStatusHooks& hooks, CommandContext&) {
  nlohmann::ordered_json out;
  out["appleSpeech"] = false;
  out["correctionWatcher"] = false;
  out["clipboardRestore"] = false;
  out["safePaste"] = true;
  out["language"] = hooks.language_preference().value_or("");
  // Without the hook the key is left out, which the interface can tell apart from false.
  if (hooks.typing_desktop) out["typingDesktop"] = hooks.typing_desktop();
  return out;
}

CommandResult speech_settings(CommandContext&) { return fail(std::string(kMacOnlyIntegration)); }

}  // namespace

std::vector<std::pair<std::string_view, CommandFn>> dictation_status_commands(StatusHooks hooks) {
  return {
      {"dictation_status", [hooks](CommandContext& c) { return status(*hooks, c); }},
      {"dictation_dismiss", [hooks](CommandContext& c) { return dismiss(*hooks, c); }},
      {"dictation_copy", [hooks](CommandContext& c) { return copy(*hooks, c); }},
      {"dictation_capabilities", [hooks](CommandContext& c) { return capabilities(*hooks, c); }},
      {"dictation_speech_settings", speech_settings},
  };
}

}  // namespace vl::dictation
