#pragma once
// Which shortcut texts may be bound as global dictation shortcuts, and the main shortcut that is
// actually bound. A shortcut text is key names joined by "+" ("CmdRight", "Alt+Shift+V", "F13").
// Every function here is pure and safe from any thread.
#include <functional>
#include <string>
#include <string_view>

namespace vl::dictation {

struct DictationSettings;

// Answers whether the global keyboard hook's parser accepts a (trimmed) shortcut text. The
// composition root passes the hook's own parser, so that a shortcut accepted here can be bound.
using HotkeyTextCheck = std::function<bool(std::string_view text)>;

// The key-name grammar the settings accept: one or more names joined by "+", without empty
// parts, each a modifier (is_modifier_key_name), a letter, a digit, F1 to F24 or a named key
// (Space, Enter, Tab, Escape, arrows, ...; letter case ignored), with at most one key that is
// not a modifier and no name twice.
bool parses_as_hotkey_text(std::string_view text);

// One of cmd, command, meta, super, ctrl, control, alt, opt, option, shift, fn (Unicode
// lower-casing first), alone or followed directly by "left" or "right" and anything after that.
bool is_modifier_key_name(std::string_view part);

// A trimmed, parseable text with a modifier other than Shift, or made of function keys only
// ("F" and digits). Blank, Shift-only and Shift-plus-key texts are not safe.
bool is_safe_dictation_shortcut(std::string_view text, const HotkeyTextCheck& parses);

// Every "+"-separated part of the trimmed text names a modifier: a shortcut without a main key.
bool is_modifier_only_shortcut(std::string_view text);

// The trimmed `shortcut` when it is safe; "CmdRight" when it is blank (silently) or unsafe (with
// a warning naming it). Reads only `shortcut`.
std::string sanitize_dictation_shortcut(const DictationSettings& settings, const HotkeyTextCheck& parses);

}  // namespace vl::dictation
