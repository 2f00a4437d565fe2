#pragma once
// The windowed form of the shell: the GTK main loop and WebKitGTK windows. Everything here runs
// on the main thread except GtkLoop::post and GtkLoop::quit.
#include <functional>
#include <memory>
#include <string>

#include "shell/main_loop.hpp"
#include "shell/window.hpp"

namespace vl::shell {

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_available();

class GtkLoop : public MainLoop {
 public:
  // Initialises GTK on the calling thread; null when it cannot open the display.
  static std::unique_ptr<GtkLoop> create();

  void post(std::function<void()> fn) override;
  void quit(int code) override;
  // Also ends on SIGINT and SIGTERM.
  int run() override;

 private:
  GtkLoop() = default;
  std::atomic<int> code_{0};
};

struct WebviewOptions {
  std::string label;
  std::string title;
  int width = 1100;
  int height = 700;
  std::string url;  // may carry the token in its fragment; never logged as it stands
  bool visible = true;
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

// A top-level window holding a web view that loads `options.url`. `on_event` sees its close requests
// (and may prevent them) and its destruction.
std::shared_ptr<Window> open_webview_window(const WebviewOptions& options, WindowEventHandler on_event);

}  // namespace vl::shell
