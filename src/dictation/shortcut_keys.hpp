#pragma once
// Shortcut texts ("CmdRight", "Alt+Shift+V", "F13", "Ctrl+Space") read into X11 key symbols and
// a modifier mask. Pure: needs no display, so the settings can ask whether a text is bindable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::dictation {

// X11 core modifier bits (ShiftMask, ControlMask, Mod1Mask, Mod4Mask).
inline constexpr unsigned kShiftBit = 1u << 0;
inline constexpr unsigned kControlBit = 1u << 2;
inline constexpr unsigned kAltBit = 1u << 3;
inline constexpr unsigned kSuperBit = 1u << 6;

struct ShortcutKeys {
  // Modifiers that must be held with the key. For a shortcut of modifiers alone, the last one is
  // the key itself and is not in this mask.
  unsigned modifiers = 0;
  // The key symbols that fire it: one for most keys, both sides for a sideless modifier alone
  // ("Ctrl" fires from Control_L and Control_R).
  std::vector<std::uint32_t> keysyms;
};

// Key names joined by "+", without blanks; names ignore letter case. Modifiers: Cmd, Command,
// Meta, Super, Ctrl, Control, Alt, Opt, Option, Shift, Fn, each also with Left or Right. At most
// one key that is not a modifier: a letter, a digit, F1 to F35, a punctuation character or a
// name such as Space, Enter, Tab, Escape, Backspace, Delete, Home, End, PageUp, Up; no name twice.
// Fails with a text naming what is wrong.
Result<ShortcutKeys> parse_shortcut_keys(std::string_view text);

}  // namespace vl::dictation
