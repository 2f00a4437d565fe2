// The overlay as the desktop draws it: the real WebKitGTK window of the program's toolkit module,
// seen from a separate X client: hidden at first, shown above the others without taking the
// keyboard focus, in the compact place and size and click-through, then as a clickable card.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dictation/pill.hpp"
#include "shell/app.hpp"
#include "shell/desktop.hpp"
#include "shell/main_loop.hpp"
#include "ui/dictation_desktop/x_keyboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

// The top-level X window titled `title`, or 0.
::Window find_titled(Display* d, const char* title) {
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return 0;
  // Only direct children of the root are looked at, listed from bottom to top, so of two windows
  // with the same title the lower one is returned.
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (std::string(name) == title) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The names of the atoms held in `property`, at most 64 of them; empty when the property is
// missing or is not a list of atoms.
std::vector<std::string> atom_list(Display* d, ::Window w, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type, &format, &items, &after,
                         &data) == Success && data) {
    for (unsigned long i = 0; i < items; ++i) {
      // Xlib hands out 32-bit property items as an array of C longs, which is why the data is read
      // as Atom and not as a 4-byte type.
      char* name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return out;
}

// The first item of `property`, or nullopt when it is absent, so that a stored 0 can be told from
// no value at all.
std::optional<long> cardinal(Display* d, ::Window w, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 8, False, AnyPropertyType, &type, &format, &items,
                         &after, &data) == Success && data) {
    if (items >= 1) out = reinterpret_cast<long*>(data)[0];
    XFree(data);
  }
  return out;
}

struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool viewable = false;
  // -1 means the window could not be read, 0 an empty input region that lets clicks through; a
  // window whose shape was never set counts one rectangle.
  int input_rectangles = -1;
};

Geometry geometry(Display* d, ::Window w) {
  Geometry g;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return g;
  ::Window child = 0;
  // The attributes give a position relative to the parent, so the window's own origin is
  // translated into root coordinates instead.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  g.width = static_cast<unsigned>(a.width);
  g.height = static_cast<unsigned>(a.height);
  g.viewable = a.map_state == IsViewable;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  g.input_rectangles = count;
  if (rects) XFree(rects);
  return g;
}

// Waits for `done` to hold, reading the X server afresh each time.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try, for a condition that came true during the final sleep.
  return done();
}

TEST(DictationPillWindow, shows_above_the_others_without_taking_the_focus) {
  auto desktop = shell::load_desktop({});
  ASSERT_TRUE(desktop) << desktop.error_text();
  auto loop = (*desktop)->create_loop({});
  ASSERT_TRUE(loop) << "GTK cannot open the display";
  shell::App app;
  app.set_main_loop(loop.get());
  auto pill = std::make_shared<DictationPill>();
  pill->connect_desktop(
      [&](const shell::WebviewOptions& options) -> Result<std::shared_ptr<shell::Window>> {
        return (*desktop)->open_webview_window(options, {});
      },
      "about:blank");

  // The checks run beside the toolkit's loop, which the test thread runs.
  std::promise<void> finished;
  // Checks in this thread use EXPECT, not ASSERT: a failed ASSERT would return from the lambda
  // without quit(), and the loop on the test thread would go on running.
  std::thread checks([&] {
    test::XClient x;
    Display* d = x.display();
    // Runs `fn` on the loop's thread and blocks for its answer. It needs the loop to be running,
    // must not be called from that thread, and `fn` has to return a value because the promise is
    // set from it.
    auto on_main = [&](auto fn) {
      std::promise<decltype(fn())> answer;
      app.post_to_main([&] { answer.set_value(fn()); });
      return answer.get_future().get();
    };
    auto quit = [&] {
      loop->quit(0);
      finished.set_value();
    };

    // The application in front, holding the keyboard.
    ::Window front = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    XStoreName(d, front, "Front application");
    XMapWindow(d, front);
    XSync(d, False);
    // X refuses the input focus to a window that is not viewable, so the mapping is awaited before
    // XSetInputFocus.
    EXPECT_TRUE(eventually([&] { return geometry(d, front).viewable; }));
    XSetInputFocus(d, front, RevertToParent, CurrentTime);
    XSync(d, False);

    EXPECT_TRUE(on_main([&] { return bool(pill->prepare_dictation_pill_window(app)); }));
    EXPECT_FALSE(on_main([&] { return app.window("dictation-pill")->is_visible(); })) << "created hidden";

    pill->ensure_dictation_pill_visible(app);
    ::Window w = 0;
    // The assignment keeps the window's id for the checks below; geometry is asked only once the
    // id is not 0.
    EXPECT_TRUE(eventually([&] { return (w = find_titled(d, "Dictation")) != 0 && geometry(d, w).viewable; }));
    if (!w) return quit();
    const Geometry compact = geometry(d, w);
    EXPECT_EQ(compact.width, 520u);
    EXPECT_EQ(compact.height, 190u);
    // The numbers assume a 1280x800 screen: x is (1280 - 520) / 2 = 380, centred, and y is 800 -
    // 190 - 96 = 514, which leaves 96 pixels under the pill.
    EXPECT_EQ(compact.x, (1280 - 520) / 2);
    EXPECT_EQ(compact.y, 800 - 190 - 96);
    EXPECT_EQ(compact.input_rectangles, 0) << "clicks pass through the compact pill";

    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(focus, front) << "the front application keeps the keyboard";
    // A missing property gives nullopt, which is not equal to 0, so this passes only when the
    // window really carries the value.
    EXPECT_EQ(cardinal(d, w, "_NET_WM_USER_TIME"), 0) << "asks the window manager not to focus it";
    const auto state = atom_list(d, w, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
      EXPECT_NE(std::find(state.begin(), state.end(), s), state.end()) << s;
    // Motif hints: flags, functions, decorations; no decorations.
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* hints = nullptr;
    XGetWindowProperty(d, w, XInternAtom(d, "_MOTIF_WM_HINTS", False), 0, 5, False, AnyPropertyType, &type, &format,
                       &items, &after, &hints);
    EXPECT_TRUE(hints && items >= 3) << "the window has Motif hints";
    if (hints && items >= 3) {
      EXPECT_EQ(reinterpret_cast<long*>(hints)[2], 0) << "no frame";
    }
    if (hints) XFree(hints);

    pill->show_dictation_pill(app);
    // Size and input region reach the server as separate requests, so all three are awaited
    // together; waiting for the size alone could read the old region.
    EXPECT_TRUE(eventually([&] {
      Geometry g = geometry(d, w);
      return g.width == 360u && g.height == 260u && g.input_rectangles != 0;
    }));
    const Geometry card = geometry(d, w);
    // The card is centred at x = 460 and starts at y = 444, so its lower edge, 444 + 260 = 704, is
    // where the compact pill's was, 514 + 190.
    EXPECT_EQ(card.x, (1280 - 360) / 2);
    EXPECT_EQ(card.y, 800 - 260 - 96);
    EXPECT_NE(card.input_rectangles, 0) << "the card takes clicks";

    pill->compact_dictation_pill(app);
    EXPECT_TRUE(eventually([&] { return geometry(d, w).width == 520u; }));
    // The width is back to 520 as at first, but the input region is not emptied again, unlike the
    // compact pill shown before the card.
    EXPECT_NE(geometry(d, w).input_rectangles, 0) << "a partial text leaves the card clickable";

    pill->hide_dictation_pill(app);
    EXPECT_TRUE(eventually([&] { return !geometry(d, w).viewable; }));
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(focus, front);
    XDestroyWindow(d, front);
    XSync(d, False);
    // The window is removed through the loop's thread, so this has to come before quit() ends the
    // loop.
    on_main([&] { return app.remove_window("dictation-pill"); });
    quit();
  });
  // Blocks the test thread until the checks call quit(); only then is their thread joined, while
  // the objects it refers to still exist.
  loop->run();
  finished.get_future().wait();
  checks.join();
  app.set_main_loop(nullptr);
}

}  // namespace
}  // namespace vl::dictation
