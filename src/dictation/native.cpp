/*
 * Asks the X server which window is in front and turns it into a paste target, and gives the
 * macOS-only requests a fixed failure. The capture opens a connection of its own, looks for the
 * active window, falls back to the input focus, and then names the program from its process id or
 * its window class. Whatever cannot be read leaves its field at the default, so a target may hold
 * a window without a name.
 */
#include "dictation/native.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "dictation/x11_windows.hpp"
#include "support/text.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#undef Status

namespace vl::dictation {
namespace {

// The first 32-bit item of a window's CARDINAL or WINDOW property.
std::optional<unsigned long> long_property(Display* display, ::Window window, const char* name, Atom type) {
  // With True the atom is looked up, not created: a name no client has registered gives None, so
  // no window can carry that property.
  Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &items, &after, &data) !=
      Success)
    return std::nullopt;
  std::optional<unsigned long> value;
  // Xlib delivers 32-bit items as an array of long, eight bytes each on 64-bit Linux, hence the
  // cast. A property of another type still returns Success, so type and count need checking.
  if (data && actual == type && format == 32 && items == 1) value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

// Errors from a window that went away while it was read leave the result empty. The hook is this
// connection's alone; the process-wide handler stays as it is.
int swallow_x_error(Display*, xError*, XExtCodes*, int* result) {
  *result = 0;
  // A nonzero return marks the error as handled; otherwise Xlib calls its default handler, which
  // ends the process.
  return True;
}

std::string window_class(Display* display, ::Window window) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(display, window, &hint)) return {};
  std::string out = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

}  // namespace

std::string executable_stem(std::string_view path) {
  // "/opt/x/editor-1.2" gives "editor-1": only the part after the last dot goes.
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return text::repair_utf8(name);
}

::Window focused_top_level(Display* display) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const ::Window root = DefaultRootWindow(display);
  if (focus == None || focus == PointerRoot || focus == root) return None;
  // The focus may sit on a nested child, so this climbs until the parent is the root.
  for (;;) {
    ::Window root_return = None;
    ::Window parent = None;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root || parent == None) return focus;
    focus = parent;
  }
}

PasteTarget capture_foreground_app() {
  PasteTarget app;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return app;
  Display* display = XOpenDisplay(name);
  if (!display) return app;
  // The added extension exists only on the client side and serves as the place to hang the error
  // hook. It must be set before the first window is read.
  XESetError(display, XAddExtension(display)->extension, swallow_x_error);
  const ::Window root = DefaultRootWindow(display);
  ::Window window = None;
  if (auto active = long_property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW)) window = *active;
  // A property holding 0 counts as no active window, too.
  if (window == None) window = focused_top_level(display);
  if (window != None) {
    app.target_window = window;
    if (auto pid = long_property(display, window, "_NET_WM_PID", XA_CARDINAL)) app.owner_pid = static_cast<std::uint32_t>(*pid);
    if (app.owner_pid != 0) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(app.owner_pid) + "/exe", ec);
      if (!ec) app.app_name = executable_stem(exe.string());
    } else {
      app.app_name = text::repair_utf8(window_class(display, window));
    }
  }
  XCloseDisplay(display);
  return app;
}

Status native_bridge_request(shell::App&, const nlohmann::json&) { return fail(std::string(kMacOnlyIntegration)); }

Result<std::string> copy_selection(shell::App& app) {
  auto answer = native_bridge_request(app, nlohmann::json{{"op", "copySelectionStart"}});
  // Valid only because the bridge request cannot succeed; error() would need a check if it ever
  // could.
  return answer.error();
}

void query_microphone_state(shell::App& app) { (void)native_bridge_request(app, nlohmann::json{{"op", "microphoneState"}}); }

void send_watch_stop(shell::App& app) { (void)native_bridge_request(app, nlohmann::json{{"op", "watchStop"}}); }

}  // namespace vl::dictation
