#pragma once
// The windowed toolkit: its main loop and web view windows. It lives in a module of its own that
// is loaded only when a display is present, so a headless run maps none of the toolkit's
// libraries.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/child_webview.hpp"
#include "shell/main_loop.hpp"
#include "shell/module_views.hpp"
#include "shell/navigating_window.hpp"
#include "shell/tray_icon.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace vl::shell {

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_available();

struct WebviewOptions {
  std::string label;
  std::string title;
  int width = 1100;
  int height = 700;
  std::string url;  // may carry the token in its fragment; never logged as it stands
  bool visible = true;
  bool developer_tools = false;
  // An overlay: no frame, see-through, above the other windows, not in the task bar, of a fixed
  // size, and shown without taking the keyboard focus (a click can still give it).
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool focused = true;
};

// How the desktop names the program: the program name and window class that its desktop entry's
// StartupWMClass names, the name people read, and the icon of its windows.
struct ProgramIdentity {
  std::string name;
  std::string display_name;
  IconImage icon;
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileChooserOptions {
  enum class Mode : unsigned char { open, save };
  Mode mode = Mode::open;
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;   // open only
  bool directory = false;  // open only: choose folders
  std::string default_path;
};

// The chosen paths; empty when the user cancelled.
using FileChooserDone = std::function<void(std::vector<std::string> paths)>;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The toolkit's loop, run on the calling thread (which becomes the main thread), with every
  // window named as `identity` says; null when the display cannot be opened. Signals are the
  // caller's to watch.
  virtual std::unique_ptr<MainLoop> create_loop(const ProgramIdentity& identity) = 0;
  // A top-level window holding a web view that loads `options.url`. `on_event` sees its close
  // requests (and may prevent them) and its destruction.
  virtual std::shared_ptr<Window> open_webview_window(const WebviewOptions& options, WindowEventHandler on_event) = 0;
  // A tray icon showing `options`, with an empty menu until set_menu(); `on_click` receives the
  // ids of clicked items. Fails when the toolkit has no tray.
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconOptions& options, MenuClickHandler on_click) {
    (void)options;
    (void)on_click;
    return fail("This desktop has no tray");
  }
  // Shows the desktop's file chooser without waiting for it; `done` runs once, on the main
  // thread, when the user has chosen or cancelled. Called on the main thread.
  virtual void show_file_chooser(const FileChooserOptions& options, FileChooserDone done) {
    (void)options;
    done({});
  }
  // Hidden web views inside windows (the login hand-off); null when the toolkit has none.
  virtual std::shared_ptr<ChildWebViews> child_webviews() { return nullptr; }
  // Top-level windows under a navigation rule (the in-app sign-in); null when the toolkit has none.
  virtual std::shared_ptr<NavigatingWindows> navigating_windows() { return nullptr; }
  // Web views inside the main window over an area the interface reserves; null when the toolkit has none.
  virtual std::shared_ptr<ModuleViews> module_views() { return nullptr; }
};

// What the module may tell the program: one line for its log.
using DesktopLog = std::function<void(const std::string& line)>;

// The module's file name beside the executable.
inline constexpr const char* kDesktopModule = "libvantiro_gtk_desktop.so";
// The one symbol the module exports: `Desktop* vl_create_desktop(const DesktopLog*)`; the caller
// owns the result.
inline constexpr const char* kDesktopEntry = "vl_create_desktop";
using DesktopEntry = Desktop* (*)(const DesktopLog*);

// Loads the toolkit module from the executable's folder. The module stays loaded for the rest of
// the process: the toolkit's libraries cannot be unloaded safely.
Result<std::unique_ptr<Desktop>> load_desktop(DesktopLog log);

}  // namespace vl::shell
