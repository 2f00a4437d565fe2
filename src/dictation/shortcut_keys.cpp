/*
 * Turns shortcut text such as "Ctrl+Shift+F5" into X11 key symbols and a modifier mask. The parser
 * splits the text at '+' and tries each part first as a modifier, then as an ordinary key. The
 * latest modifier is held back instead of going straight into the mask, because in a text made of
 * modifiers alone the last one is itself the key. Names match without regard to ASCII case.
 */
#include "dictation/shortcut_keys.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <optional>
#include <fmt/format.h>

namespace vl::dictation {
namespace {

// XF86XK_Fn: the evdev key KEY_FN (0x1d0) in the keysym range X servers give evdev codes.
constexpr std::uint32_t kFnKeysym = 0x10081000 + 0x1d0;

// Rows with the same bit are aliases of one modifier. The bit is used when the modifier
// accompanies a key, the two key symbols when it is the key itself.
struct Modifier {
  std::string_view name;
  unsigned bit;
  std::uint32_t left;
  std::uint32_t right;
};

constexpr std::array<Modifier, 11> kModifiers = {{
    {"cmd", kSuperBit, XK_Super_L, XK_Super_R},
    {"command", kSuperBit, XK_Super_L, XK_Super_R},
    {"meta", kSuperBit, XK_Super_L, XK_Super_R},
    {"super", kSuperBit, XK_Super_L, XK_Super_R},
    {"ctrl", kControlBit, XK_Control_L, XK_Control_R},
    {"control", kControlBit, XK_Control_L, XK_Control_R},
    {"alt", kAltBit, XK_Alt_L, XK_Alt_R},
    {"opt", kAltBit, XK_Alt_L, XK_Alt_R},
    {"option", kAltBit, XK_Alt_L, XK_Alt_R},
    {"shift", kShiftBit, XK_Shift_L, XK_Shift_R},
    // The Fn key has no modifier bit on X11; it can only be bound as a key of its own.
    {"fn", 0, kFnKeysym, kFnKeysym},
}};

struct NamedKey {
  std::string_view name;
  std::uint32_t keysym;
};

// Names must be in lower case, since the text is lowered before the lookup. "plus" is the only way
// to write that key, as a literal '+' separates parts.
constexpr std::array<NamedKey, 44> kNamedKeys = {{
    {"space", XK_space},         {"enter", XK_Return},          {"return", XK_Return},
    {"tab", XK_Tab},             {"escape", XK_Escape},         {"esc", XK_Escape},
    {"backspace", XK_BackSpace}, {"delete", XK_Delete},         {"del", XK_Delete},
    {"insert", XK_Insert},       {"home", XK_Home},             {"end", XK_End},
    {"pageup", XK_Prior},        {"pagedown", XK_Next},         {"up", XK_Up},
    {"down", XK_Down},           {"left", XK_Left},             {"right", XK_Right},
    {"arrowup", XK_Up},          {"arrowdown", XK_Down},        {"arrowleft", XK_Left},
    {"arrowright", XK_Right},    {"minus", XK_minus},           {"equal", XK_equal},
    {"plus", XK_plus},           {"comma", XK_comma},           {"period", XK_period},
    {"slash", XK_slash},         {"backslash", XK_backslash},   {"semicolon", XK_semicolon},
    {"quote", XK_apostrophe},    {"backquote", XK_grave},       {"bracketleft", XK_bracketleft},
    {"bracketright", XK_bracketright}, {"capslock", XK_Caps_Lock}, {"printscreen", XK_Print},
    {"scrolllock", XK_Scroll_Lock}, {"pause", XK_Pause},        {"menu", XK_Menu},
    {"numpadenter", XK_KP_Enter}, {"numpadadd", XK_KP_Add},     {"numpadsubtract", XK_KP_Subtract},
    {"numpadmultiply", XK_KP_Multiply}, {"numpaddivide", XK_KP_Divide},
}};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "f1" to "f35", "numpad0" to "numpad9", "keya", "digit1": a number after a prefix.
bool numbered(std::string_view name, std::string_view prefix, int low, int high, int& number) {
  // At least one digit must follow the prefix. With at most two digits the number stays below 100
  // and cannot overflow, and a leading zero is refused, so "f5" is accepted but "f05" is not.
  // `number` may have been overwritten when the result is false.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return false;
  number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= low && number <= high;
}

// A key that is not a modifier; 0 when the name is unknown.
std::uint32_t key_symbol(std::string_view part) {
  if (part.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(part[0]);
    // Capitals fold to the lower-case symbol, so "A" and "a" name the same key and neither implies
    // Shift.
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    // Printable ASCII characters are their own key symbols.
    if (c > 0x20 && c < 0x7f) return c;
    return 0;
  }
  const std::string name = lower_ascii(part);
  for (const auto& key : kNamedKeys)
    if (key.name == name) return key.keysym;
  int n = 0;
  // The symbols of each numbered group are consecutive, so an offset is enough: "f5" gives n = 5
  // and XK_F1 + 4. A lone "f" never gets here, because single characters are handled above.
  if (numbered(name, "f", 1, 35, n)) return XK_F1 + static_cast<std::uint32_t>(n - 1);
  if (numbered(name, "numpad", 0, 9, n)) return XK_KP_0 + static_cast<std::uint32_t>(n);
  if (numbered(name, "digit", 0, 9, n)) return XK_0 + static_cast<std::uint32_t>(n);
  if (name.size() == 4 && name.substr(0, 3) == "key" && name[3] >= 'a' && name[3] <= 'z')
    return XK_a + static_cast<std::uint32_t>(name[3] - 'a');
  return 0;
}

// A null modifier means that the part is not a modifier. Otherwise it points into the static
// kModifiers table and stays valid. `both` stands for a name without a side, which either key
// satisfies.
struct ModifierPart {
  const Modifier* modifier = nullptr;
  enum class Side { both, left, right } side = Side::both;
};

ModifierPart modifier_part(std::string_view part) {
  const std::string name = lower_ascii(part);
  for (const auto& m : kModifiers) {
    if (name == m.name) return {&m, ModifierPart::Side::both};
    if (name.size() > m.name.size() && name.substr(0, m.name.size()) == m.name) {
      // An unknown rest must not end the search, because one name can begin another: "optionleft"
      // first meets "opt" with the rest "ionleft", and only the later "option" row leaves "left".
      std::string_view rest = std::string_view(name).substr(m.name.size());
      if (rest == "left") return {&m, ModifierPart::Side::left};
      if (rest == "right") return {&m, ModifierPart::Side::right};
    }
  }
  return {};
}

}  // namespace

Result<ShortcutKeys> parse_shortcut_keys(std::string_view text) {
  if (text.empty()) return fail("The shortcut is empty");
  ShortcutKeys keys;
  std::optional<std::uint32_t> key;
  ModifierPart last_modifier;
  std::vector<std::string> names;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing separator is caught: after "Ctrl+" start is
  // 5, equal to the size, and the empty last part is refused. After a normal last part start is
  // size + 1 and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('+', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) return fail(fmt::format("'{}' has an empty key name", text));
    // Duplicates are compared by lowered spelling, not by meaning: "Ctrl+ctrl" is refused, while
    // the aliases in "Ctrl+Control" pass.
    std::string name = lower_ascii(part);
    if (std::find(names.begin(), names.end(), name) != names.end())
      return fail(fmt::format("'{}' names {} twice", text, part));
    names.push_back(std::move(name));
    if (ModifierPart m = modifier_part(part); m.modifier) {
      // A further modifier shows that the one held back was not the last, so its bit can now join
      // the mask. In "Ctrl+Shift" this adds Control and holds Shift back.
      if (last_modifier.modifier) keys.modifiers |= last_modifier.modifier->bit;
      last_modifier = m;
      continue;
    }
    const std::uint32_t symbol = key_symbol(part);
    if (symbol == 0) return fail(fmt::format("'{}' is not a key name", part));
    if (key) return fail(fmt::format("'{}' holds more than one key besides its modifiers", text));
    key = symbol;
  }
  // With an ordinary key present, the modifier still held back is a plain modifier too. Only its
  // bit is kept, so "CmdRight+F5" gives the same result as "Cmd+F5".
  if (key) {
    if (last_modifier.modifier) keys.modifiers |= last_modifier.modifier->bit;
    keys.keysyms.push_back(*key);
    return keys;
  }
  // Modifiers alone: the last one is pressed as the key.
  const Modifier& m = *last_modifier.modifier;
  // last_modifier is set here: empty parts were refused, and each accepted part is either a key or
  // a modifier. "Cmd" yields both Super symbols, "CmdRight" only the right one.
  if (last_modifier.side != ModifierPart::Side::right) keys.keysyms.push_back(m.left);
  if (last_modifier.side != ModifierPart::Side::left && m.right != m.left) keys.keysyms.push_back(m.right);
  // The key must not also be required as its own modifier. Its bit can be in the mask from an
  // earlier part, as in "CtrlLeft+CtrlRight", which ends as the right Control key with no
  // modifiers.
  keys.modifiers &= ~m.bit;
  return keys;
}

}  // namespace vl::dictation
