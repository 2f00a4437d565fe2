// The launcher entry's unread count on a private session bus of the test's own, as a dock would
// read it: dbus-monitor prints each Update signal, which is reduced here to its path, entry and
// properties.
#include "tray/launcher_entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace vl::tray {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<process::Child> spawn(process::Command command) {
  auto child = process::Child::spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error_text());
  return child.ok() ? std::move(child).value() : nullptr;
}

struct PrivateBus {
  std::unique_ptr<process::Child> daemon = spawn({"dbus-daemon", {"--session", "--nofork", "--print-address=1"}});
  std::string address = daemon ? daemon->read_line(10s).value_or("") : "";
};

// Prints the launcher entry's signals on `bus`, each as "<path> <entry> count=<n> visible=<b>".
class Dock {
 public:
  explicit Dock(const std::string& address)
      : monitor_(spawn({"dbus-monitor",
                        {"--address", address, "type='signal',interface='com.canonical.Unity.LauncherEntry'"}})) {
    // Listening once the monitor has given up its name.
    while (monitor_) {
      auto line = monitor_->read_line(10s);
      if (!line || line->find("member=NameLost") != std::string::npos) break;
    }
  }

  // The next Update, or "none" when none comes within `limit`.
  std::string next_update(std::chrono::milliseconds limit = 5s) {
    std::string path, entry, count, visible;
    while (monitor_ && visible.empty()) {
      auto line = monitor_->read_line(limit);
      if (!line) return "none";
      const std::string& l = *line;
      if (l.find("member=Update") != std::string::npos) {
        const auto at = l.find("path=");
        path = l.substr(at + 5, l.find(';', at) - at - 5);
      } else if (entry.empty() && l.find("string \"application://") != std::string::npos) {
        entry = l.substr(l.find('"') + 1, l.rfind('"') - l.find('"') - 1);
      } else if (l.find("int64 ") != std::string::npos) {
        count = l.substr(l.find("int64 ") + 6);
      } else if (l.find("boolean ") != std::string::npos) {
        visible = l.substr(l.find("boolean ") + 8);
      }
    }
    return path + " " + entry + " count=" + count + " visible=" + visible;
  }

 private:
  std::unique_ptr<process::Child> monitor_;
};

TEST(LauncherEntry, the_module_badges_unread_total_reaches_the_dock_and_only_changes_are_sent) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  Dock dock(bus.address);
  shell::App app;
  LauncherEntry entry({std::string(kDesktopFileId), [&] { return std::optional<std::string>(bus.address); }});
  entry.follow_badges(app);

  auto badges = [](unsigned inbox, unsigned chat) {
    nlohmann::ordered_json b;
    b["inbox"] = inbox;
    b["chat"] = chat;
    return b;
  };
  app.emit_ordered("vantiro-module-badges", badges(3, 2));
  EXPECT_EQ(dock.next_update(), "/com/vantiro/app/LauncherEntry application://vantiro-log.desktop count=5 visible=true");
  // The same total again is not sent; the count falling to 0 hides it.
  app.emit_ordered("vantiro-module-badges", badges(2, 3));
  app.emit_ordered("vantiro-module-badges", badges(0, 0));
  EXPECT_EQ(dock.next_update(), "/com/vantiro/app/LauncherEntry application://vantiro-log.desktop count=0 visible=false");
  EXPECT_EQ(dock.next_update(300ms), "none");
  entry.shutdown();
  // After the shutdown nothing more is sent.
  app.emit_ordered("vantiro-module-badges", badges(1, 0));
  EXPECT_EQ(dock.next_update(300ms), "none");
}

TEST(LauncherEntry, without_a_reachable_session_bus_counts_are_dropped_quietly) {
  const std::optional<std::string> cases[] = {std::nullopt, std::string("unix:path=/nonexistent/vantiro-test-bus")};
  for (const auto& address : cases) {
    LauncherEntry entry({std::string(kDesktopFileId), [&] { return address; }});
    entry.set_count(4);
    entry.set_count(0);
    entry.set_count(7);
    entry.shutdown();
    entry.set_count(1);
  }
}

}  // namespace
}  // namespace vl::tray
