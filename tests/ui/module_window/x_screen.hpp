#pragma once
// The X server as a person sees it: the main window's place, what the screen shows, a click and
// a resize. X11 stays out of the test's translation unit.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vl::test {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

// The whole screen, one 0xRRGGBB value a pixel.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

class XScreen {
 public:
  XScreen();
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  bool opened() const;
  // The largest shown top-level window, in root coordinates: the main window, as the program's
  // other windows wait hidden.
  std::optional<Box> main_window();
  Shot capture();
  // A left click at a root position, with the pointer moved there first.
  bool click(int x, int y);
  // The main window's client area made `width` x `height`, as a window manager does it.
  bool resize_main(int width, int height);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::test
