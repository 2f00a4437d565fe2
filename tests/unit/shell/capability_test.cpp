#include "shell/capability.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vl::shell {
namespace {

TEST(Capability, table_holds_every_granted_command) {
  auto table = granted_commands();
  EXPECT_EQ(table.size(), 154u);
  EXPECT_EQ(std::accumulate(table.begin(), table.end(), 0, [](int n, const GrantedCommand& g) { return n + g.grants; }), 215);
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key);
  auto read_file = std::find_if(table.begin(), table.end(), [](const auto& g) { return g.key == "plugin:fs|read_file"; });
  ASSERT_NE(read_file, table.end());
  EXPECT_EQ(read_file->grants, 5);
}

TEST(Capability, refuses_ungranted_windows_origins_and_plugins) {
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:fs|read_file", "main", true, true},
      {"plugin:fs|read_file", "dictation-pill", true, true},
      {"plugin:fs|read_file", "vantiro-signin", true, false},
      {"plugin:fs|read_file", "main", false, false},
      {"plugin:store|get", "main", false, false},
      {"plugin:window|set_title", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:clipboard-manager|write_text", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:fs|scope-app-index", "main", true, true},
      {"plugin:fs|read_fil", "main", true, false},
  };
  for (const auto& c : cases) {
    auto verdict = check_plugin_command(c.name, c.window, c.local);
    EXPECT_EQ(verdict.ok(), c.allowed) << c.name << " from " << c.window;
    if (!c.allowed) {
      EXPECT_EQ(verdict.error_text(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(is_plugin_command("plugin:fs|read_file"));
  EXPECT_FALSE(is_plugin_command("start_recording"));
}

}  // namespace
}  // namespace vl::shell
