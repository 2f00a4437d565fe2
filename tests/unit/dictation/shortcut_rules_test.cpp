/*
 * Decides which dictation shortcuts may be bound, and what replaces one that may not. The safety
 * check trims the text, asks a caller-supplied parser whether it can be read, and applies the
 * modifier rules; sanitizing builds on this with "CmdRight" as fallback. The last test captures
 * log output to tell a silent fallback from a reported one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/settings.hpp"
#include "dictation/shortcut_rules.hpp"
#include "support/log.hpp"

namespace vl::dictation {
namespace {

struct ShortcutRuleCase {
  std::string text;
  bool safe;
};

TEST(DictationShortcutRules, safe_shortcuts_need_a_modifier_other_than_shift_or_function_keys_only) {
  // Being readable is not enough: "Shift+A" and "A" are refused because they would fire during
  // normal typing. A function key passes without modifiers, but "Shift+F5" fails since Shift does
  // not count, and "f13" shows that the case matters.
  const std::vector<ShortcutRuleCase> cases = {
      {"CmdRight", true},      {"OptRight", true},     {"Fn", true},           {"CtrlLeft", true},
      {"ShiftRight", false},   {"Shift", false},       {"Shift+ShiftLeft", false},
      {"Ctrl+Shift+A", true},  {"Alt+Shift+V", true},  {"Shift+A", false},     {"A", false},
      {"F13", true},           {"f13", false},         {"Shift+F5", false},
      {"  Ctrl+Space  ", true}, {"\u3000Alt+V\u00a0", true}, {"", false},        {"   ", false},
      {"Ctrl+", false},        {"Ctrl++A", false},     {"+Ctrl", false},       {"Ctrl+A+B", false},
      {"Ctrl+Nonsense", false}, {"AltGr+A", false},     {"Ctrl+Ctrl", false},   {"Cmd+Shift+Space", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_safe_dictation_shortcut(c.text, parses_as_hotkey_text), c.safe) << '"' << c.text << '"';
}

TEST(DictationShortcutRules, a_text_the_parser_refuses_is_unsafe_even_with_modifiers) {
  const HotkeyTextCheck refuses_all = [](std::string_view) { return false; };
  EXPECT_FALSE(is_safe_dictation_shortcut("CmdRight", refuses_all));
  EXPECT_FALSE(is_safe_dictation_shortcut("Ctrl+Shift+A", refuses_all));
  // Without a parser nothing can be bound, so nothing is safe.
  EXPECT_FALSE(is_safe_dictation_shortcut("CmdRight", HotkeyTextCheck{}));
  // The parser sees the trimmed text.
  std::string seen;
  // The parser gets a view, so the lambda copies it into a string that can still be read after the
  // call.
  const HotkeyTextCheck records = [&seen](std::string_view t) { seen = t; return true; };
  EXPECT_TRUE(is_safe_dictation_shortcut(" Alt+X\t", records));
  EXPECT_EQ(seen, "Alt+X");
}

TEST(DictationShortcutRules, modifier_names_match_exactly_or_with_a_left_right_prefix) {
  // The side is matched as a prefix of what follows the name, so "ctrlleftx" passes here although
  // parse_shortcut_keys refuses it. A match alone therefore does not prove that a shortcut can be
  // read.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cmd", true},       {"CMD", true},         {"Command", true},   {"meta", true},     {"Super", true},
      {"ctrl", true},      {"Control", true},     {"alt", true},       {"opt", true},      {"Option", true},
      {"shift", true},     {"fn", true},          {"cmdright", true},  {"ShiftLeft", true}, {"optionright", true},
      {"ctrlleftx", true}, {"altgr", false},      {"ctrl ", false},    {"ctr", false},     {"A", false},
      {"", false},         {"leftctrl", false},   {"F13", false},
  };
  for (const auto& [part, modifier] : cases) EXPECT_EQ(is_modifier_key_name(part), modifier) << '"' << part << '"';
}

TEST(DictationShortcutRules, modifier_only_shortcuts_have_no_main_key) {
  EXPECT_TRUE(is_modifier_only_shortcut("CmdRight"));
  EXPECT_TRUE(is_modifier_only_shortcut(" Alt+Shift "));
  EXPECT_FALSE(is_modifier_only_shortcut("Alt+Shift+V"));
  EXPECT_FALSE(is_modifier_only_shortcut("F13"));
}

class DictationShortcutWarnings : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("debug");
    log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
      if (level == log::Level::warn) warnings.emplace_back(message);
    });
  }
  // The sink holds a pointer to this fixture and must be replaced before the fixture is destroyed,
  // or a later log call would write through a dangling pointer.
  void TearDown() override {
    log::set_sink({});
    log::set_filter("warn");
  }
  std::vector<std::string> warnings;
};

TEST_F(DictationShortcutWarnings, sanitize_trims_falls_back_to_cmd_right_and_names_an_unsafe_text) {
  DictationSettings s;
  s.shortcut = "  Ctrl+Space ";
  EXPECT_EQ(sanitize_dictation_shortcut(s, parses_as_hotkey_text), "Ctrl+Space");
  s.shortcut = " \t ";
  EXPECT_EQ(sanitize_dictation_shortcut(s, parses_as_hotkey_text), "CmdRight");
  s.shortcut = "";
  EXPECT_EQ(sanitize_dictation_shortcut(s, parses_as_hotkey_text), "CmdRight");
  // A blank or empty setting falls back without a warning; the text must hold something unsafe to
  // be reported.
  EXPECT_TRUE(warnings.empty());
  s.shortcut = " Shift+A ";
  EXPECT_EQ(sanitize_dictation_shortcut(s, parses_as_hotkey_text), "CmdRight");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0], "Dictation: refusing unsafe shortcut 'Shift+A' (needs Cmd, Ctrl or Alt); using 'CmdRight'");
  // The replacement is just returned: the stored setting keeps its text and its outer spaces,
  // while the warning quotes the trimmed form.
  EXPECT_EQ(s.shortcut, " Shift+A ");
}

}  // namespace
}  // namespace vl::dictation
