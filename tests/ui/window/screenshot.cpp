/*
 * Copies the root window's pixels into a cairo image, writes it as a PNG and counts colours and
 * marked pixels in the same pass. When the display cannot be opened or the image cannot be
 * fetched, both counts stay 0 and no PNG is written.
 */
#include "ui/window/screenshot.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdint>
#include <set>

namespace vl::test {

Screen screenshot(const std::filesystem::path& png, std::uint32_t mark) {
  Screen seen;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return seen;
  Window root = DefaultRootWindow(display);
  XWindowAttributes attrs{};
  XGetWindowAttributes(display, root, &attrs);
  XImage* image = XGetImage(display, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  std::set<unsigned long> colours;
  if (image) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, attrs.width, attrs.height);
    auto* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < attrs.height; ++y)
      for (int x = 0; x < attrs.width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        // Rows are found by cairo's stride in bytes, which may exceed the width times four.
        reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = static_cast<std::uint32_t>(pixel & 0xffffff);
        // The set stops growing at 4096 colours, so a larger variety is reported as 4096.
        if (colours.size() < 4096) colours.insert(pixel & 0xffffff);
        if ((pixel & 0xffffff) == mark) ++seen.marked;
      }
    cairo_surface_mark_dirty(surface);
    cairo_surface_write_to_png(surface, png.c_str());
    cairo_surface_destroy(surface);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  seen.colours = colours.size();
  return seen;
}

}  // namespace vl::test
