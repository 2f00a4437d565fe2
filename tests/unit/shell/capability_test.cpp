/*
 * Holds the table of plugin commands that pages may call, and the check made against it, to their
 * expected contents. One test walks the table for its size, order and absent plugins. The other
 * passes a command, a window label and a local flag to check_plugin_command and compares the
 * verdict and its error text.
 */
#include "shell/capability.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vl::shell {
namespace {

TEST(Capability, table_holds_every_granted_command) {
  auto table = granted_commands();
  // The grants add up to five more than the keys because a command granted more than once is one
  // entry with a count, like the dialog save below with 2. Adding or removing a command changes
  // these numbers.
  EXPECT_EQ(table.size(), 94u);
  EXPECT_EQ(std::accumulate(table.begin(), table.end(), 0, [](int n, const GrantedCommand& g) { return n + g.grants; }), 99);
  // Strictly less, so the keys are both sorted and free of duplicates.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key);
  // Only the plugins the pages call: none of the file-system, menu, tray or image commands.
  for (const auto& g : table) {
    // rfind with position 0 can match only at the start, so a result other than 0 means the key
    // lacks this prefix.
    EXPECT_NE(g.key.rfind("plugin:fs|", 0), 0u) << g.key;
    EXPECT_NE(g.key.rfind("plugin:menu|", 0), 0u) << g.key;
    EXPECT_NE(g.key.rfind("plugin:tray|", 0), 0u) << g.key;
    EXPECT_NE(g.key.rfind("plugin:image|", 0), 0u) << g.key;
  }
  auto save = std::find_if(table.begin(), table.end(), [](const auto& g) { return g.key == "plugin:dialog|save"; });
  ASSERT_NE(save, table.end());
  EXPECT_EQ(save->grants, 2);
}

TEST(Capability, refuses_ungranted_windows_origins_and_plugins) {
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool allowed;
  };
  // The first four rows vary only the window or the local flag of one command, showing that both
  // must fit. The last row cuts a letter off a granted name: a partial match is refused.
  const Case cases[] = {
      {"plugin:store|get", "main", true, true},
      {"plugin:store|get", "dictation-pill", true, true},
      {"plugin:store|get", "vantiro-signin", true, false},
      {"plugin:store|get", "main", false, false},
      {"plugin:fs|read_file", "main", true, false},
      {"plugin:fs|write_file", "main", true, false},
      {"plugin:menu|new", "main", true, false},
      {"plugin:tray|set_menu", "main", true, false},
      {"plugin:image|from_bytes", "main", true, false},
      {"plugin:image|new", "dictation-pill", true, false},
      {"plugin:window|set_title", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:clipboard-manager|write_text", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:fs|scope-app-index", "main", true, false},
      {"plugin:store|ge", "main", true, false},
  };
  for (const auto& c : cases) {
    auto verdict = check_plugin_command(c.name, c.window, c.local);
    EXPECT_EQ(verdict.ok(), c.allowed) << c.name << " from " << c.window;
    if (!c.allowed) {
      // The text names the command alone, whether the window, the origin or the command itself
      // caused the refusal.
      EXPECT_EQ(verdict.error_text(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(is_plugin_command("plugin:store|get"));
  EXPECT_FALSE(is_plugin_command("start_recording"));
}

}  // namespace
}  // namespace vl::shell
