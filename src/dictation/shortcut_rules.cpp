/*
 * Sorts shortcut texts into bindable and refused ones and swaps a refused setting for the default.
 * sanitize_dictation_shortcut trims the stored text and passes it to is_safe_dictation_shortcut,
 * which asks the caller's parser first, then splits the text at "+" and judges the parts by name.
 * Nothing is kept between calls, so the verdict depends only on the text and the parser passed in.
 */
#include "dictation/shortcut_rules.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "dictation/settings.hpp"
#include "dictation/shortcut_keys.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::settings";

// In the order they are tried.
constexpr std::array<std::string_view, 11> kModifierNames = {"cmd",  "command", "meta", "super", "ctrl", "control",
                                                              "alt",  "opt",     "option", "shift", "fn"};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An empty text gives one empty part, and "A++B" gives "A", "" and "B". The parts are views into
// `text`, whose characters must outlive them.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find('+');
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool is_shift_part(std::string_view part) {
  const std::string lower = text::to_lower(part);
  return lower.size() >= 5 && starts_with(lower, "shift");
}

// The size check matters because all_of is true for an empty range, so a bare "F" would pass
// without it. Only a capital F counts: "F13" passes, "f13" does not.
bool is_function_key_name(std::string_view part) {
  return part.size() >= 2 && part[0] == 'F' &&
         std::all_of(part.begin() + 1, part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The grammar the shortcut thread binds by.
bool parses_as_hotkey_text(std::string_view text) { return parse_shortcut_keys(text).ok(); }

bool is_modifier_key_name(std::string_view part) {
  const std::string lower = text::to_lower(part);
  return std::any_of(kModifierNames.begin(), kModifierNames.end(), [&](std::string_view name) {
    if (lower == name) return true;
    // "option" first meets the name "opt", whose rest "ion" is no side, and then matches the name
    // "option" in full.
    if (!starts_with(lower, name)) return false;
    const std::string_view rest = std::string_view(lower).substr(name.size());
    return starts_with(rest, "left") || starts_with(rest, "right");
  });
}

bool is_safe_dictation_shortcut(std::string_view text, const HotkeyTextCheck& parses) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  // An empty check refuses every text; calling it would throw std::bad_function_call.
  if (!parses || !parses(trimmed)) return false;
  const std::vector<std::string_view> parts = split_plus(trimmed);
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return is_modifier_key_name(p) && !is_shift_part(p); }))
    return true;
  if (std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return is_modifier_key_name(p); })) return false;
  // Shift is the only modifier that can be left here. "F13" passes, while "V" and "Shift+F5" fail
  // because a part is not a function key.
  return std::all_of(parts.begin(), parts.end(), is_function_key_name);
}

bool is_modifier_only_shortcut(std::string_view text) {
  const std::vector<std::string_view> parts = split_plus(text::trim(text));
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return is_modifier_key_name(text::trim(p)); });
}

std::string sanitize_dictation_shortcut(const DictationSettings& settings, const HotkeyTextCheck& parses) {
  const std::string_view trimmed = text::trim(settings.shortcut);
  if (trimmed.empty()) return kDefaultDictationShortcut;
  if (is_safe_dictation_shortcut(trimmed, parses)) return std::string(trimmed);
  log::warn(kTarget, "Dictation: refusing unsafe shortcut '{}' (needs Cmd, Ctrl or Alt); using '{}'", trimmed,
            kDefaultDictationShortcut);
  return kDefaultDictationShortcut;
}

}  // namespace vl::dictation
