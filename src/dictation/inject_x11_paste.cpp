/*
 * Puts a paste chord into a chosen window on X11. paste() drives the rest: it checks that the
 * window still belongs to the expected process, has bring_back() raise it when something else is
 * in front, picks the chord from the window's class and sends the keys through XTest. Waits go
 * through pump_until(), so the connection keeps serving its selections while the target comes
 * forward. Window facts come from properties read with long_property(), and whether a window
 * manager runs decides how the front window is found and changed.
 */
#include "dictation/inject_x11.hpp"

#include <algorithm>

#include "support/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include "dictation/inject_x11_connection.hpp"
#include "dictation/x11_windows.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

// When this runs out, paste() gives up with nothing typed.
constexpr auto kActivateBound = 1500ms;
// When this runs out, bring_back() still goes on to raise and focus the window.
constexpr auto kMapBound = 1s;

// A modifier that would join the chord if it were still down while the chord is typed.
struct HeldModifier {
  KeySym keysym;
  const char* name;
};
// Tested, released and pressed again in this order.
constexpr HeldModifier kHeldModifiers[] = {
    {XK_Control_L, "left Control"}, {XK_Control_R, "right Control"}, {XK_Shift_L, "left Shift"},
    {XK_Shift_R, "right Shift"},    {XK_Alt_L, "left Alt"},          {XK_Alt_R, "right Alt"},
    {XK_ISO_Level3_Shift, "AltGr"}, {XK_Super_L, "left Super"},      {XK_Super_R, "right Super"},
};

}  // namespace

// Reads the first 32-bit item of a property. The result is empty when the property is missing or
// has another type.
std::optional<unsigned long> X11Desktop::Connection::long_property(::Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, w, property, 0, 1, False, type, &actual, &format, &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> value;
  // Xlib hands out format 32 items as C longs, eight bytes each on 64-bit Linux, hence the cast to
  // unsigned long.
  if (data && actual == type && format == 32 && items == 1) value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

// The root property alone proves nothing, since it can outlive the manager that set it; the window
// it names must carry the same property pointing at itself.
bool X11Desktop::Connection::window_manager() {
  auto check = long_property(DefaultRootWindow(display), net_check, XA_WINDOW);
  if (!check || *check == None) return false;
  auto self = long_property(*check, net_check, XA_WINDOW);
  return self && *self == *check;
}

::Window X11Desktop::Connection::focused_top_level() { return dictation::focused_top_level(display); }

::Window X11Desktop::Connection::foreground(bool managed) {
  if (managed) {
    auto active = long_property(DefaultRootWindow(display), net_active, XA_WINDOW);
    // A manager that names no active window gives None; the input focus is not asked instead.
    return active ? static_cast<::Window>(*active) : None;
  }
  return focused_top_level();
}

// Zero stands for a window that names no process; paste() relies on that when it compares owners.
std::uint32_t X11Desktop::Connection::window_pid(::Window w) {
  auto pid = long_property(w, net_wm_pid, XA_CARDINAL);
  return pid ? static_cast<std::uint32_t>(*pid) : 0;
}

bool X11Desktop::Connection::exists(::Window w) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, w, &attributes) != 0;
}

bool X11Desktop::Connection::viewable(::Window w) {
  XWindowAttributes attributes;
  // IsViewable also needs every ancestor to be mapped, so a mapped window inside an unmapped
  // parent does not count.
  return XGetWindowAttributes(display, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

// With a window manager this only sends a request and returns; the manager may refuse it, so
// paste() waits for the window to be in front.
void X11Desktop::Connection::bring_back(::Window target, ::Window in_front, bool managed) {
  if (managed) {
    // A pager's request: window managers raise, de-iconify and focus the window for it.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = net_active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    // A real server time, not CurrentTime, lets the manager weigh the request against the user's
    // latest activity.
    event.xclient.data.l[1] = static_cast<long>(server_time());
    event.xclient.data.l[2] = static_cast<long>(in_front);
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    return;
  }
  // No window manager: this connection does what one would.
  if (!viewable(target)) {
    XMapRaised(display, target);
    pump_until([&] { return viewable(target); }, kMapBound);
  }
  XRaiseWindow(display, target);
  // The server ignores a focus change stamped earlier than the last one, so the stamp is fetched
  // right here.
  XSetInputFocus(display, target, RevertToParent, server_time());
  XSync(display, False);
}

std::pair<std::string, std::string> X11Desktop::Connection::window_class(::Window w) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(display, w, &hint)) return {};
  std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// False means that no key was sent; an error means that the key sequence stopped before its end.
// True says that the server took every key, not that the target has read the text.
Result<bool> X11Desktop::Connection::paste(const PasteTarget& target) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const ::Window window_id = static_cast<::Window>(target.target_window);
  if (window_id == None || target.owner_pid == self || !exists(window_id)) return false;
  // A window of another process now under the same id is not the target. Windows that name no
  // process are known by their id alone.
  if (const std::uint32_t pid = window_pid(window_id); pid != target.owner_pid && (pid != 0 || target.owner_pid != 0))
    return false;

  const bool managed = window_manager();
  const ::Window in_front = foreground(managed);
  if (in_front != window_id) {
    // The user moved on to another program: nothing is typed there.
    if (in_front != None && window_pid(in_front) != self) return false;
    bring_back(window_id, in_front, managed);
    if (!pump_until([&] { return foreground(managed) == window_id; }, kActivateBound)) return false;
    // The condition is never met, so this is a full 20 ms pause after activation that still
    // answers selection requests.
    pump_until([] { return false; }, 20ms);
  }

  const auto [res_name, res_class] = window_class(window_id);
  const PasteChord chord_keys = paste_chord_for(res_name, res_class, target.app_name);
  // Shift+Insert pastes PRIMARY; without the dictated text there it would paste something else.
  if (chord_keys == PasteChord::shift_insert && !lend_primary()) return false;

  // One bit per key code, read after the waits above so that it shows the keys as they are just
  // before typing. Code 37 is bit 5 of byte 4.
  char keymap[32] = {};
  XQueryKeymap(display, keymap);
  std::vector<KeyCode> held;
  for (const HeldModifier& m : kHeldModifiers) {
    const KeyCode code = XKeysymToKeycode(display, m.keysym);
    // Code 0 means the keyboard has no such key. Two keysyms can share one key, which must be
    // released and pressed only once.
    if (code == 0 || std::find(held.begin(), held.end(), code) != held.end()) continue;
    if (keymap[code / 8] & (1 << (code % 8))) held.push_back(code);
  }
  // Modifiers come first and the main key last, because the events below press in this order and
  // release in reverse.
  std::vector<KeyCode> chord;
  switch (chord_keys) {
    case PasteChord::ctrl_v: chord = {XKeysymToKeycode(display, XK_Control_L), XKeysymToKeycode(display, XK_v)}; break;
    case PasteChord::ctrl_shift_v:
      chord = {XKeysymToKeycode(display, XK_Control_L), XKeysymToKeycode(display, XK_Shift_L),
               XKeysymToKeycode(display, XK_v)};
      break;
    case PasteChord::shift_insert:
      chord = {XKeysymToKeycode(display, XK_Shift_L), XKeysymToKeycode(display, XK_Insert)};
      break;
  }

  struct KeyEvent {
    KeyCode code;
    bool press;
  };
  // Held modifiers go up first so they cannot alter the chord, and down again at the end. With
  // left Alt held, Ctrl+V becomes six events: Alt up, Control down, V down, V up, Control up, Alt
  // down.
  std::vector<KeyEvent> events;
  for (KeyCode code : held) events.push_back({code, false});
  for (KeyCode code : chord) events.push_back({code, true});
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) events.push_back({*it, false});
  for (KeyCode code : held) events.push_back({code, true});

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool xtest = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  std::size_t sent = 0;
  for (const KeyEvent& e : events) {
    // Without XTest, or at a chord key the keyboard lacks, sending stops and the count below turns
    // into the error text.
    if (!xtest || e.code == 0) break;
    if (!XTestFakeKeyEvent(display, e.code, e.press ? True : False, CurrentTime)) break;
    ++sent;
  }
  XSync(display, False);
  if (sent != events.size())
    return fail("Paste keystroke was blocked (" + std::to_string(sent) + " of " + std::to_string(events.size()) +
                " keys sent)");
  log::info("dictation", "Dictation paste: {} into {} ({}), {} held modifier(s) released",
            chord_name(chord_keys), target.app_name, res_class, held.size());
  return true;
}

}  // namespace vl::dictation
