/*
 * Sends made-up key events to the X server that DISPLAY names, and gives the input focus to a
 * window found by its title. Each public call opens its own connection and closes it on return, so
 * calls share nothing but the server's focus. The focus call goes first, because the keys carry no
 * target and land in whatever window holds the focus. A true answer from a key call means the
 * events were sent, not that the dialog took them.
 */
#include "ui/window/keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay); }

// A pause between keys, so that the toolkit sees them one by one as typed.
void key(Display* d, KeySym sym, bool shift = false, bool ctrl = false) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode ctrl_code = XKeysymToKeycode(d, XK_Control_L);
  // Modifiers go down before the key and come up after it: ctrl+L arrives as Control down, l down,
  // l up, Control up.
  if (ctrl) XTestFakeKeyEvent(d, ctrl_code, True, 0);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, 0);
  if (ctrl) XTestFakeKeyEvent(d, ctrl_code, False, 0);
  // Waits until the server has processed the events, so the pause below starts after they are in.
  XSync(d, False);
  std::this_thread::sleep_for(15ms);
}

// Looks at the direct children of `parent` only and returns the first viewable one whose title
// matches exactly, or 0 when there is none.
Window find_shown(Display* d, Window parent, const std::string& title) {
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool focus_window(const std::string& title, std::chrono::milliseconds timeout) {
  auto d = open_display();
  if (!d) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Window w = find_shown(d.get(), DefaultRootWindow(d.get()), title)) {
      // Without a window manager nobody else hands out the focus.
      XRaiseWindow(d.get(), w);
      XSetInputFocus(d.get(), w, RevertToParent, CurrentTime);
      XSync(d.get(), False);
      std::this_thread::sleep_for(300ms);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool press_ctrl(char letter) {
  auto d = open_display();
  if (!d) return false;
  key(d.get(), static_cast<KeySym>(letter), false, true);
  return true;
}

bool type_text(const std::string& text) {
  auto d = open_display();
  if (!d) return false;
  for (unsigned char c : text) {
    // Printable ASCII keysyms are the characters themselves.
    const auto sym = static_cast<KeySym>(c);
    // 'A' and 'a' share a keycode whose unshifted symbol is 'a', so 'A' differs from it and is
    // typed with Shift. A character with no key ends the typing with false, after the earlier ones
    // were sent.
    const KeyCode code = XKeysymToKeycode(d.get(), sym);
    if (code == 0) return false;
    key(d.get(), sym, XkbKeycodeToKeysym(d.get(), code, 0, 0) != sym);
  }
  return true;
}

bool press_return() {
  auto d = open_display();
  if (!d) return false;
  key(d.get(), XK_Return);
  return true;
}

bool press_escape() {
  auto d = open_display();
  if (!d) return false;
  key(d.get(), XK_Escape);
  return true;
}

}  // namespace vl::test
