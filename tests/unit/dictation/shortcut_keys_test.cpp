/*
 * Turns shortcut texts into modifier bits and X11 keysyms through parse_shortcut_keys, and checks
 * the exact error text for those it refuses. Parts before the last become modifier bits; the last
 * part supplies the keysyms, even when it is a modifier itself.
 */
#include "dictation/shortcut_keys.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace vl::dictation {
namespace {

TEST(ShortcutKeys, reads_modifiers_and_one_key) {
  struct Case {
    const char* text;
    unsigned modifiers;
    std::vector<std::uint32_t> keysyms;
  };
  // A modifier without a side yields both of its keysyms, so "Ctrl+Shift" gives the Ctrl bit plus
  // XK_Shift_L and XK_Shift_R. Letters map to the lower-case keysym.
  const Case cases[] = {
      {"CmdRight", 0, {XK_Super_R}},
      {"OptRight", 0, {XK_Alt_R}},
      {"CtrlLeft", 0, {XK_Control_L}},
      {"Ctrl", 0, {XK_Control_L, XK_Control_R}},
      {"Alt+Shift+V", kAltBit | kShiftBit, {XK_v}},
      {"ctrl+space", kControlBit, {XK_space}},
      {"Ctrl+Shift", kControlBit, {XK_Shift_L, XK_Shift_R}},
      {"Command+Option+F13", kSuperBit | kAltBit, {XK_F13}},
      {"F35", 0, {XK_F35}},
      {"Escape", 0, {XK_Escape}},
      {"Meta+KeyA", kSuperBit, {XK_a}},
      {"Control+Digit7", kControlBit, {XK_7}},
      {"Super+Left", kSuperBit, {XK_Left}},
      {"Alt+/", kAltBit, {XK_slash}},
  };
  for (const auto& c : cases) {
    auto keys = parse_shortcut_keys(c.text);
    ASSERT_TRUE(keys) << c.text << ": " << keys.error_text();
    EXPECT_EQ(keys->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(keys->keysyms, c.keysyms) << c.text;
  }
}

TEST(ShortcutKeys, refuses_what_no_keyboard_can_press) {
  // Errors about an empty name or a second key quote the whole text, while an unknown name is
  // quoted alone. Spaces are not trimmed here, hence ' A'.
  const std::pair<const char*, const char*> cases[] = {
      {"", "The shortcut is empty"},
      {"Ctrl+", "'Ctrl+' has an empty key name"},
      {"Ctrl++A", "'Ctrl++A' has an empty key name"},
      {"Ctrl+Banana", "'Banana' is not a key name"},
      {"Ctrl+A+B", "'Ctrl+A+B' holds more than one key besides its modifiers"},
      {"ctrlleftx", "'ctrlleftx' is not a key name"},
      {"AltGr", "'AltGr' is not a key name"},
      {"Ctrl+ A", "' A' is not a key name"},
      {"F36", "'F36' is not a key name"},
      {"F07", "'F07' is not a key name"},
      {"Ctrl+ctrl+A", "'Ctrl+ctrl+A' names ctrl twice"},
  };
  for (const auto& [text, error] : cases) {
    auto keys = parse_shortcut_keys(text);
    ASSERT_FALSE(keys) << text;
    EXPECT_EQ(keys.error_text(), error);
  }
}

}  // namespace
}  // namespace vl::dictation
