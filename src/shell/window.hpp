#pragma once
// A window of the application as the back end sees it. Implementations live with the toolkit
// (the WebKitGTK window) or in tests. Every call is made on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::shell {

// A monitor's area in physical pixels and its scale factor (logical = physical / scale).
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

// A square image of `side` x `side` pixels, 8-bit RGBA rows from the top.
struct IconImage {
  int side = 0;
  std::vector<std::uint8_t> rgba;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual bool is_visible() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // Runs a script in the window's page; nothing is returned.
  virtual Status eval(std::string_view script) = 0;
  // Closes the window for good; the registry forgets it.
  virtual Status close() = 0;

  // Size and position in logical pixels. Windows that cannot be moved refuse.
  virtual Status set_size(int width, int height) {
    (void)width;
    (void)height;
    return fail("This window cannot be resized");
  }
  virtual Status set_position(int x, int y) {
    (void)x;
    (void)y;
    return fail("This window cannot be moved");
  }
  // The monitor that holds the window; none when it is not known.
  virtual Result<std::optional<MonitorArea>> current_monitor() const { return std::optional<MonitorArea>(); }
  // Draws `badge` over the lower right corner of the window's icon, which task bars show on the
  // window's button; none gives the plain icon back.
  virtual Status set_overlay_icon(const std::optional<IconImage>& badge) {
    (void)badge;
    return fail("This window has no icon");
  }
  // While set, clicks pass through the window to the ones below.
  virtual Status set_ignore_cursor_events(bool ignore) {
    (void)ignore;
    return fail("This window cannot pass clicks through");
  }
};

// Events the toolkit reports for a window. A close request can be prevented by its handler.
struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, unfocused };
  Kind kind = Kind::close_requested;
  bool prevent_close = false;
};

}  // namespace vl::shell
