// The Linux forms of the plugin commands, called as the bridge calls them.
#include "shell/platform_plugins.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fs_util.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::shell {
namespace {

using nlohmann::json;

// Stands in for the desktop's notification service: it keeps each call as the command, a space and
// the arguments as JSON text, then reports success.
class RecordingNotifications : public NotificationPlugin {
 public:
  Result<json> call(std::string_view command, const json& args) override {
    seen.push_back(std::string(command) + " " + args.dump());
    return json(true);
  }
  std::vector<std::string> seen;
};

// Builds a plugin host whose folders all lie in a temporary directory. dir is declared before
// host, so the folder is removed only after the host is gone.
struct Plugins {
  test::TempDir dir;
  PluginHost host;
  // Shared with the host through the hooks, so a test can read what was recorded after the host
  // made the call.
  std::shared_ptr<RecordingNotifications> notifications = std::make_shared<RecordingNotifications>();
  std::vector<int> exits;

  // Passing false leaves the notification hook null, which is how a system without a notification
  // service is represented.
  explicit Plugins(bool with_notifications = true) {
    PlatformHooks hooks;
    hooks.stores = std::make_shared<StoreFiles>();
    hooks.config_dir = dir / "config";
    hooks.autostart_dir = dir / "autostart";
    // The space and the dollar sign are deliberate: both need care in a desktop entry's Exec line,
    // which the autostart test checks.
    hooks.executable = "/opt/vantiro log/bin/vantiro_log$1";
    // Records the code instead of ending the test process. The hook holds this, so a Plugins
    // object must stay where it was built.
    hooks.exit = [this](int code) { exits.push_back(code); };
    if (with_notifications) hooks.notifications = notifications;
    add_platform_plugins(host, std::move(hooks));
  }
  // Folds three outcomes into one string: no plugin took the command, a plugin failed, or it
  // returned a value. Values are JSON text, so a returned string keeps its quotes and an empty
  // result reads as null.
  std::string call(const std::string& name, const json& args = json::object()) {
    auto answer = host.call(name, args, "main");
    if (!answer) return "not answered";
    return *answer ? answer->value().dump() : "error: " + answer->error_text();
  }
};

// The returned rid is the handle for later calls, and loading the same path again must give the
// same one. The file is read right after set, with no save call between, so each change has to
// reach the disk at once.
TEST(PlatformPlugins, stores_stay_inside_the_configuration_folder_and_persist_each_change) {
  Plugins p;
  const std::string rid = p.call("plugin:store|load", {{"path", "prefs.json"}});
  EXPECT_EQ(p.call("plugin:store|load", {{"path", "prefs.json"}}), rid);
  EXPECT_EQ(p.call("plugin:store|set", {{"rid", std::stoi(rid)}, {"key", "a"}, {"value", 1}}), "null");
  EXPECT_EQ(json::parse(*fs::read_file(p.dir / "config" / "prefs.json")), json({{"a", 1}}));
  EXPECT_EQ(p.call("plugin:store|entries", {{"rid", std::stoi(rid)}}), R"([["a",1]])");
  EXPECT_EQ(p.call("plugin:store|delete", {{"rid", std::stoi(rid)}, {"key", "a"}}), "true");
  EXPECT_EQ(p.call("plugin:store|length", {{"rid", std::stoi(rid)}}), "0");
  EXPECT_EQ(p.call("plugin:store|get_store", {{"path", "other.json"}}), "null");
  // Covers a climb out of the folder, an absolute path, a climb hidden behind a subfolder, and an
  // empty name.
  for (const char* bad : {"../outside.json", "/etc/passwd", "a/../../b.json", ""})
    EXPECT_EQ(p.call("plugin:store|load", {{"path", bad}}).rfind("error: ", 0), 0u) << bad;
  EXPECT_EQ(p.call("plugin:store|get", {{"rid", 99}, {"key", "a"}}), "error: The store is not open");
}

TEST(PlatformPlugins, autostart_is_a_desktop_entry_with_a_quoted_exec_line) {
  Plugins p;
  EXPECT_EQ(p.call("plugin:autostart|is_enabled"), "false");
  EXPECT_EQ(p.call("plugin:autostart|enable"), "null");
  const auto text = fs::read_file(autostart_entry(p.dir / "autostart"));
  ASSERT_TRUE(text.ok());
  // In the file the dollar sign has one backslash before it and the whole path is in double
  // quotes, so it is read as one literal argument.
  EXPECT_NE(text->find("\nExec=\"/opt/vantiro log/bin/vantiro_log\\$1\"\n"), std::string::npos) << *text;
  EXPECT_EQ(p.call("plugin:autostart|is_enabled"), "true");
  // A user who switched it off in the desktop's settings sees it off.
  ASSERT_TRUE(fs::write_file_atomic(autostart_entry(p.dir / "autostart"), *text + "Hidden=true\n").ok());
  EXPECT_EQ(p.call("plugin:autostart|is_enabled"), "false");
  EXPECT_EQ(p.call("plugin:autostart|disable"), "null");
  EXPECT_EQ(p.call("plugin:autostart|is_enabled"), "false");
}

TEST(PlatformPlugins, app_process_updater_dialog_and_notifications_answer_their_way) {
  Plugins p;
  EXPECT_EQ(p.call("plugin:app|name"), R"("vantiro log")");
  EXPECT_EQ(p.call("plugin:app|version"), R"("0.23.1")");
  EXPECT_EQ(p.call("plugin:process|exit", {{"code", 3}}), "null");
  EXPECT_EQ(p.exits, std::vector<int>{3});
  EXPECT_EQ(p.call("plugin:process|restart"), "error: The program cannot relaunch itself here");
  EXPECT_EQ(p.call("plugin:updater|check"), "error: " + std::string(kUpdatesFromPackages));
  EXPECT_EQ(p.call("plugin:dialog|open", {{"options", json::object()}}), "error: " + std::string(kNoSystemDialog));
  EXPECT_EQ(p.call("plugin:notification|notify", {{"title", "T"}}), "true");
  EXPECT_EQ(p.notifications->seen, std::vector<std::string>{R"(notify {"title":"T"})"});
  EXPECT_EQ(p.call("plugin:image|new"), "not answered");

  // A missing notification hook still gives an answer, an error with a fixed text, unlike the
  // unknown image command above, which no plugin takes.
  Plugins without(false);
  EXPECT_EQ(without.call("plugin:notification|is_permission_granted"), "error: " + std::string(kNoNotifications));
}

}  // namespace
}  // namespace vl::shell
