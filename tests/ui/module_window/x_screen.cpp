/*
 * Reads and drives an X display through one Xlib connection, opened in the constructor and closed
 * in the destructor. Without a connection, queries come back empty and actions return false.
 * Finding and resizing the main window both search the root's children afresh on each call, so no
 * window id is kept between calls. Clicks go through the XTest extension.
 */
#include "ui/module_window/x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace vl::test {

struct XScreen::Impl {
  Display* display = nullptr;

  std::optional<::Window> largest_shown() {
    ::Window root = DefaultRootWindow(display), up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &up, &children, &count)) return std::nullopt;
    std::optional<::Window> best;
    long best_area = 0;
    // Hidden and input-only windows are skipped. The strict comparison keeps the first of equal
    // areas: 1280x800 (1024000) beats 300x200 (60000).
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput)
        continue;
      const long area = static_cast<long>(a.width) * a.height;
      if (area > best_area) {
        best_area = area;
        best = children[i];
      }
    }
    if (children) XFree(children);
    return best;
  }
};

XScreen::XScreen() : impl_(std::make_unique<Impl>()) { impl_->display = XOpenDisplay(nullptr); }

XScreen::~XScreen() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool XScreen::opened() const { return impl_->display != nullptr; }

std::optional<Box> XScreen::main_window() {
  if (!opened()) return std::nullopt;
  auto window = impl_->largest_shown();
  if (!window) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(impl_->display, *window, &a)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  // Maps the window's inner origin (0, 0) to root coordinates, the ones click() takes.
  XTranslateCoordinates(impl_->display, *window, DefaultRootWindow(impl_->display), 0, 0, &x, &y, &child);
  return Box{x, y, a.width, a.height};
}

Shot XScreen::capture() {
  Shot shot;
  if (!opened()) return shot;
  ::Window root = DefaultRootWindow(impl_->display);
  XWindowAttributes a{};
  XGetWindowAttributes(impl_->display, root, &a);
  XImage* image = XGetImage(impl_->display, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.width = a.width;
  shot.height = a.height;
  shot.pixels.resize(static_cast<std::size_t>(a.width) * a.height);
  // Row by row, as Shot::at indexes: at width 1280, pixel (5, 2) lands at 2 * 1280 + 5 = 2565. The
  // mask drops bits above the low 24.
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      shot.pixels[static_cast<std::size_t>(y) * a.width + x] = static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return shot;
}

bool XScreen::click(int x, int y) {
  if (!opened()) return false;
  XTestFakeMotionEvent(impl_->display, -1, x, y, 0);
  // Waits until the server has handled the move, before the press is sent.
  XSync(impl_->display, False);
  XTestFakeButtonEvent(impl_->display, 1, True, 0);
  XTestFakeButtonEvent(impl_->display, 1, False, 0);
  XSync(impl_->display, False);
  return true;
}

bool XScreen::resize_main(int width, int height) {
  if (!opened()) return false;
  auto window = impl_->largest_shown();
  if (!window) return false;
  XResizeWindow(impl_->display, *window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Returns once the server has processed the request; the program may not have redrawn yet.
  XSync(impl_->display, False);
  return true;
}

}  // namespace vl::test
