#pragma once
// The unread count on the program's launcher entry, as docks read it on Linux: the signal
// com.canonical.Unity.LauncherEntry.Update on the session bus, naming the entry by its desktop
// file ("application://<id>") with "count" and "count-visible". The bus is reached only once a
// count is first to be shown, on a thread of this object's own, so a caller never waits on it;
// without a session bus nothing is shown and a debug line says so. shutdown() (also run by the
// destructor) stops listening and joins the thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/app_config.hpp"
#include "shell/app.hpp"

namespace vl::tray {

inline constexpr std::string_view kDesktopFileId = config::kDesktopFileId;
inline constexpr std::string_view kLauncherEntryPath = "/com/vantiro/app/LauncherEntry";

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user bus socket in
// XDG_RUNTIME_DIR; none without either (no bus is started for us).
std::optional<std::string> session_bus_address();

class LauncherEntry {
 public:
  struct Options {
    std::string desktop_file_id = std::string(kDesktopFileId);
    std::function<std::optional<std::string>()> bus_address = session_bus_address;
  };

  explicit LauncherEntry(Options options);
  LauncherEntry() : LauncherEntry(Options{}) {}
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // Shows `count` (hidden at 0); only the latest of quick changes is sent. Safe from any thread.
  void set_count(std::uint32_t count);
  // Shows the inbox's and the team chat's unread items of every "vantiro-module-badges" on
  // `app`, which must outlive shutdown(). Once.
  void follow_badges(shell::App& app);
  void shutdown();

 private:
  void run(std::stop_token stop);
  void send(std::uint32_t count);

  const Options options_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint32_t wanted_ = 0;  // under mutex_
  std::uint32_t shown_ = 0;   // under mutex_
  bool ended_ = false;        // under mutex_
  shell::App* app_ = nullptr;
  shell::App::ListenerId listener_ = 0;
  // Touched by the thread only: the bus connection (a GDBusConnection), or none after a failure.
  void* connection_ = nullptr;
  bool unreachable_ = false;
  std::jthread worker_;  // started with the first count to show
};

}  // namespace vl::tray
