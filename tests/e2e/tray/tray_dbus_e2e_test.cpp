// The tray of the real program as a panel reads it: a StatusNotifierItem registered with the
// watcher stand-in, its dbusmenu layout after each change, and clicks sent over the bus that start,
// pause and stop a recording through the program's recording service.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "e2e/recording/meeting_rig.hpp"
#include "support/fs_util.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using meeting::answer;
using meeting::body;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/vantiro_log";

struct Entry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

class Bus {
 public:
  Bus() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) {
      ADD_FAILURE() << "no session bus: " << error->message;
      g_error_free(error);
    }
  }
  ~Bus() {
    if (bus_) g_object_unref(bus_);
  }
  explicit operator bool() const { return bus_ != nullptr; }

  // The reply, or null (the error's text in `why`).
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 std::string* why = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      if (why) *why = error->message;
      g_error_free(error);
    }
    return reply;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (!reply) return out;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) out.emplace_back(name);
    g_variant_iter_free(it);
    g_variant_unref(reply);
    return out;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

std::unique_ptr<process::Child> start_watcher(Bus& bus, const std::filesystem::path& log) {
  process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {"-m", "dbusmock", "-l", log.string(), kWatcher, "/StatusNotifierWatcher", kWatcher};
  auto child = process::Child::spawn(c);
  if (!child) {
    ADD_FAILURE() << child.error_text();
    return nullptr;
  }
  for (int i = 0; i < 200; ++i) {
    auto names = bus.names();
    if (std::find(names.begin(), names.end(), kWatcher) != names.end()) break;
    std::this_thread::sleep_for(50ms);
  }
  GVariant* r = bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddMethod",
                         g_variant_new("(sssss)", kWatcher, "RegisterStatusNotifierItem", "s", "", ""));
  EXPECT_TRUE(r) << "the watcher stand-in did not start";
  if (r) g_variant_unref(r);
  r = bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddProperties",
               g_variant_new_parsed("(%s, {'IsStatusNotifierHostRegistered': <true>, 'ProtocolVersion': <0>, "
                                    "'RegisteredStatusNotifierItems': <@as []>})",
                                    kWatcher));
  if (r) g_variant_unref(r);
  return std::move(child).value();
}

// The bus name and menu path of the program's item, once it is exported.
std::optional<std::pair<std::string, std::string>> find_item(Bus& bus) {
  for (const auto& name : bus.names()) {
    if (name.rfind(":", 0) != 0) continue;
    GVariant* r = bus.call(name.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!r) continue;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    std::string path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(r);
    return std::make_pair(name, path);
  }
  return std::nullopt;
}

// The same, waiting up to 15 s for the item to be exported.
std::optional<std::pair<std::string, std::string>> wait_for_item(Bus& bus) {
  std::optional<std::pair<std::string, std::string>> item;
  for (int i = 0; i < 150 && !item; ++i) {
    item = find_item(bus);
    if (!item) std::this_thread::sleep_for(100ms);
  }
  return item;
}

std::vector<Entry> layout(Bus& bus, const std::pair<std::string, std::string>& item) {
  std::vector<Entry> out;
  GVariant* r = bus.call(item.first.c_str(), item.second.c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    if (g_variant_lookup(props, "type", "&s", &text)) e.separator = std::string(text) == "separator";
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

std::string describe(const std::vector<Entry>& menu) {
  std::string out;
  for (const auto& e : menu) out += (e.separator ? std::string("---") : (e.enabled ? "" : "(off) ") + e.label) + "\n";
  return out;
}

// Waits for a menu whose recording section begins with `first` (enabled or not as given).
std::vector<Entry> wait_for(Bus& bus, const std::pair<std::string, std::string>& item, const std::string& first,
                            bool enabled, std::chrono::seconds limit = 30s) {
  std::vector<Entry> menu;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    menu = layout(bus, item);
    if (!menu.empty() && menu.front().label == first && menu.front().enabled == enabled) return menu;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no menu starting with " << first << "; last seen:\n" << describe(menu);
  return menu;
}

const Entry* find(const std::vector<Entry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return &e;
  return nullptr;
}

// Clicks the item of that label in the menu as it is now. The program rebuilds the menu whenever
// its state changes, which gives the items new ids: an id read a moment ago may be gone, so a
// click the menu refuses is tried again on the menu read anew.
void click(Bus& bus, const std::pair<std::string, std::string>& item, const std::string& label) {
  std::string why = "no such item";
  std::vector<Entry> menu;
  for (int attempt = 0; attempt < 5; ++attempt) {
    menu = layout(bus, item);
    const Entry* entry = find(menu, label);
    if (!entry) break;
    GVariant* r = bus.call(item.first.c_str(), item.second.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u), &why);
    if (r) return g_variant_unref(r);
  }
  ADD_FAILURE() << "click on " << label << ": " << why << "\nmenu:\n" << describe(menu);
}

// The meeting rig's program with a data folder of the test's own, prepared before the start.
class TrayDbus : public ::testing::Test, public meeting::MeetingRig {
 protected:
  void launch_in(const std::filesystem::path& data) {
    cloud_.openai_answers(meeting::kSpokenText);
    RunningApp::Options options;
    options.headless = false;
    options.env = {{"VANTIRO_DATA_DIR", data.string()}};
    app_ = std::make_unique<RunningApp>(std::move(options));
    ASSERT_TRUE(app_->ready()) << app_->log();
    ASSERT_EQ(answer(app_->call("initialize_fresh_database")), "200 null") << app_->log();
    nlohmann::json endpoint = {{"endpoint", cloud_.openai_endpoint()}, {"api_key", "sk-tray-test"},
                               {"model", "whisper-1"},                 {"protocol", "openai"},
                               {"extra_headers", nullptr}};
    meeting::exec_on_file(data / "meeting_minutes.sqlite",
                          "UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', "
                          "customTranscriptConfig = ?1 WHERE id = '1'",
                          endpoint.dump());
  }
};

TEST_F(TrayDbus, menu_follows_and_drives_a_recording) {
  if (!std::getenv("PULSE_SERVER") || !std::getenv("DISPLAY")) GTEST_SKIP() << "needs the sound server and a display";
  Bus bus;
  ASSERT_TRUE(bus);
  auto watcher = start_watcher(bus, work_ / "watcher.log");
  ASSERT_TRUE(watcher);

  // Onboarding is done before the start, so the first full update offers the recording items.
  const auto data = work_ / "appdata";
  std::filesystem::create_directories(data);
  ASSERT_TRUE(fs::write_file_atomic(data / "onboarding-status.json",
                                    R"({"status":{"version":"1.0","completed":true,"current_step":3,)"
                                    R"("model_status":{"parakeet":"downloaded","summary":"downloaded"},)"
                                    R"("last_updated":"2026-01-01T00:00:00Z"}})")
                  .ok());
  launch_in(data);
  ASSERT_TRUE(ready());

  auto item = wait_for_item(bus);
  ASSERT_TRUE(item) << "the tray never appeared on the bus\n" << app_->log();
  auto menu = wait_for(bus, *item, "Start Recording", true);
  const std::vector<std::string> tail = {"Dictate (toggle)", "Paste Last Dictation", "Open Main Window", "Settings",
                                         "Check for Updates"};
  ASSERT_GE(menu.size(), 9u) << describe(menu);
  EXPECT_TRUE(menu[1].separator);
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(menu[2 + i].label, tail[i]);
  EXPECT_TRUE(menu[7].separator);
  EXPECT_EQ(menu[8].label, "Quit");

  EventStream events(*app_);
  // The Start item hands over to the main window's page: it must be there.
  ASSERT_TRUE(app_->wait_for_log("Window main loaded", 30s)) << app_->log();
  // And done with its own start: a page still starting would take the hand-over itself and then
  // be replaced by the navigation.
  std::this_thread::sleep_for(3s);
  click(bus, *item, "Start Recording");
  // The main window's home page starts the recording; the tray follows.
  menu = wait_for(bus, *item, "\u23F8 Pause Recording", true, 60s);
  EXPECT_EQ(body(app_->call("get_recording_state"))["is_recording"], true) << app_->log();
  EXPECT_EQ(menu[1].label, "\u23F9 Stop Recording");

  click(bus, *item, "\u23F8 Pause Recording");
  menu = wait_for(bus, *item, "\u25B6 Resume Recording", true);
  EXPECT_EQ(answer(app_->call("is_recording_paused")), "200 true");

  click(bus, *item, "\u23F9 Stop Recording");
  auto seen = events.until("recording-stop-complete", "", 120s);
  EXPECT_FALSE(seen.empty()) << app_->log();
  wait_for(bus, *item, "Start Recording", true);
  EXPECT_EQ(body(app_->call("get_recording_state"))["is_recording"], false);

  click(bus, *item, "Quit");
  EXPECT_EQ(app_->wait_exit(30s), 0) << app_->log();
  watcher->terminate();
  watcher->wait(5s);
}

// Quit from the tray's menu and from the main window's page (its exit call) while a browser
// sign-in of a first launch waits for the provider's callback: the program is gone within five seconds, and the
// sign-in's call is answered that the program is closing.
TEST_F(TrayDbus, quit_from_the_tray_or_the_window_while_a_sign_in_waits) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  Bus bus;
  ASSERT_TRUE(bus);
  auto watcher = start_watcher(bus, work_ / "watcher.log");
  ASSERT_TRUE(watcher);
  // An opener that only notes the link: no browser answers the sign-in.
  const auto tools = work_ / "tools";
  std::filesystem::create_directories(tools);
  ASSERT_TRUE(fs::write_file_atomic(tools / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"${0%/*}/opened\"\n").ok());
  std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = tools.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // A login that answers, so that the sign-in goes on to the browser.
  FakeServer login;

  for (const std::string way : {"tray", "window"}) {
    SCOPED_TRACE(way);
    std::filesystem::remove(tools / "opened");
    // A first launch, with no database yet, as a person who signs in before anything else.
    const auto data = work_ / ("appdata-" + way);
    std::filesystem::create_directories(data);
    RunningApp::Options options;
    options.headless = false;
    options.env = {{"VANTIRO_DATA_DIR", data.string()}, {"PATH", path}, {"VANTIRO_LOGIN_BASE_URL", login.url()}};
    app_ = std::make_unique<RunningApp>(std::move(options));
    ASSERT_TRUE(ready()) << app_->log();
    ASSERT_TRUE(app_->wait_for_log("Window main loaded", 30s)) << app_->log();
    auto sign_in = std::async(std::launch::async, [&] { return answer(app_->call("vantiro_sign_in")); });
    for (int i = 0; i < 3000 && !std::filesystem::exists(tools / "opened"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(tools / "opened")) << app_->log();

    std::optional<std::pair<std::string, std::string>> item;
    if (way == "tray") {
      item = wait_for_item(bus);
      ASSERT_TRUE(item) << "the tray never appeared on the bus\n" << app_->log();
    }

    const auto quit = std::chrono::steady_clock::now();
    if (way == "tray") {
      click(bus, *item, "Quit");
    } else {
      EXPECT_EQ(answer(app_->call("plugin:process|exit", R"({"code":0})")), "200 null");
    }
    EXPECT_EQ(app_->wait_exit(20s), 0) << app_->log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
    std::printf("[ quit    ] %s Quit with a sign-in waiting: %lld ms\n", way.c_str(), static_cast<long long>(took.count()));
    EXPECT_LT(took, 5s) << app_->log();
    EXPECT_EQ(sign_in.get(), R"(422 "The program is closing")");
  }
  watcher->terminate();
  watcher->wait(5s);
}

}  // namespace
}  // namespace vl::test
