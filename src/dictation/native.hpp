#pragma once
// The application in front when a take starts (the paste target and the writing style's key),
// and the bridge to services that exist only on macOS, which answers here at once that they are
// not available.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::dictation {

// An X11 window id; 0 is no window.
using WindowHandle = std::uint64_t;

// The window a take's text goes to.
struct PasteTarget {
  // The executable's file name without its last extension; empty when unknown.
  std::string app_name;
  // Always empty here.
  std::string app_id;
  WindowHandle target_window = 0;
  std::uint32_t owner_pid = 0;

  bool operator==(const PasteTarget&) const = default;
};

// The EWMH active window (the input focus's top-level window when no window manager names one),
// its _NET_WM_PID and the executable behind /proc/<pid>/exe. When no process id is known the
// window's WM_CLASS class names the program. Never fails; takes no shared state; safe from any
// thread (a connection of its own for each call).
PasteTarget capture_foreground_app();

// The file name of `path` without its last extension; a name whose only dot comes first is kept
// whole.
std::string executable_stem(std::string_view path);

inline constexpr std::string_view kMacOnlyIntegration = "This integration is available on macOS";

// Every request fails at once with kMacOnlyIntegration; nothing leaves the process.
Status native_bridge_request(shell::App& app, const nlohmann::json& request);
// The selected text of another application: fails with kMacOnlyIntegration here.
Result<std::string> copy_selection(shell::App& app);
// The start-up microphone query and the watch stop after a cancel; both without effect here.
void query_microphone_state(shell::App& app);
void send_watch_stop(shell::App& app);

}  // namespace vl::dictation
