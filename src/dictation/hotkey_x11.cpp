// The keyboard hook on X11: passive key grabs on the root window of a connection of its own.
// A grab that another client holds fails with BadAccess; the error is read synchronously through
// an error hook of this connection alone, so no process-wide handler is swapped.
#include "dictation/hotkey.hpp"
#include "dictation/shortcut_keys.hpp"

#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <map>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/keysym.h>
// Xlib names a type Status as a macro; ours is vl::Status.
#undef Status

namespace vl::dictation {
namespace {

// What the error hook records while a grab is checked.
struct GrabCheck {
  bool checking = false;
  int first_error = 0;
};

// Finds this connection's GrabCheck through the private data Xlib keeps per connection.
GrabCheck* grab_check_of(Display* display, int extension) {
  XEDataObject object;
  object.display = display;
  XExtData* data = XFindOnExtensionList(XEHeadOfExtensionList(object), extension);
  return data ? reinterpret_cast<GrabCheck*>(data->private_data) : nullptr;
}

int on_x_error(Display* display, xError* error, XExtCodes* codes, int* result) {
  GrabCheck* check = grab_check_of(display, codes->extension);
  if (!check || !check->checking) return False;
  if (check->first_error == 0) check->first_error = error->errorCode;
  *result = 0;
  return True;
}

// The private data belongs to the hook; Xlib must not free it when the connection closes.
int keep_private(XExtData* data) {
  data->private_data = nullptr;
  return 0;
}

class X11KeyboardHook : public KeyboardHook {
 public:
  explicit X11KeyboardHook(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    XExtCodes* codes = XAddExtension(display_);
    extension_ = codes->extension;
    auto* data = static_cast<XExtData*>(Xcalloc(1, sizeof(XExtData)));
    data->number = extension_;
    data->private_data = reinterpret_cast<XPointer>(&check_);
    data->free_private = keep_private;
    XEDataObject object;
    object.display = display_;
    XAddToExtensionList(XEHeadOfExtensionList(object), data);
    XESetError(display_, extension_, on_x_error);
    // A held key then repeats as presses alone, with one release at the end.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    XSelectInput(display_, root_, KeyPressMask | KeyReleaseMask);
    find_lock_masks();
  }

  ~X11KeyboardHook() override {
    for (const auto& [id, registration] : registrations_) ungrab(registration);
    XCloseDisplay(display_);
  }

  Result<int> register_hotkey(const std::string& text) override {
    auto keys = parse_shortcut_keys(text);
    if (!keys) return fail(keys.error_text(), kHotkeyNotParsed);
    Registration registration;
    registration.modifiers = keys->modifiers;
    for (std::uint32_t keysym : keys->keysyms) {
      KeyCode code = XKeysymToKeycode(display_, keysym);
      if (code != 0) registration.keycodes.push_back(code);
    }
    if (registration.keycodes.empty()) return fail(fmt::format("this keyboard has no key for '{}'", text));
    check_ = {true, 0};
    for (KeyCode code : registration.keycodes)
      for (unsigned locks : lock_variants())
        XGrabKey(display_, code, registration.modifiers | locks, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    const int error = check_.first_error;
    check_ = {};
    if (error != 0) {
      // Some variants may have been taken before the refusal: give those back as well.
      ungrab(registration);
      XSync(display_, False);
      if (error == BadAccess) return fail("another program holds this shortcut", kHotkeyTaken);
      return fail(fmt::format("the X server refused the grab (error {})", error));
    }
    const int id = next_id_++;
    registrations_.emplace(id, std::move(registration));
    return id;
  }

  Result<int> register_cancel_key(const std::string& text) override {
    auto keys = parse_shortcut_keys(text);
    if (!keys || keys->modifiers != 0 || keys->keysyms.size() != 1) return register_hotkey(text);
    const KeyCode code = XKeysymToKeycode(display_, keys->keysyms.front());
    if (code == 0) return register_hotkey(text);
    check_ = {true, 0};
    XGrabKey(display_, code, AnyModifier, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    const int error = check_.first_error;
    check_ = {};
    // Another program holds the key with some modifiers: bind it without modifiers only.
    if (error != 0) return register_hotkey(text);
    Registration registration;
    registration.keycodes = {code};
    registration.any_modifiers = true;
    const int id = next_id_++;
    registrations_.emplace(id, std::move(registration));
    return id;
  }

  Status release(int id) override {
    auto it = registrations_.find(id);
    if (it == registrations_.end()) return fail("no such registration");
    ungrab(it->second);
    XFlush(display_);
    for (auto held = held_.begin(); held != held_.end();)
      held = held->second == id ? held_.erase(held) : std::next(held);
    registrations_.erase(it);
    return ok();
  }

  std::vector<HookKeyEvent> take_events() override {
    std::vector<HookKeyEvent> out;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const KeyCode code = static_cast<KeyCode>(event.xkey.keycode);
      if (event.type == KeyPress) {
        const int id = match(code, event.xkey.state);
        if (id == 0) continue;
        held_[code] = id;
        out.push_back({id, true});
      } else {
        // A release belongs to the registration its press matched, whatever is held now: the
        // release of a modifier key carries that modifier in its state.
        auto it = held_.find(code);
        if (it == held_.end()) continue;
        out.push_back({it->second, false});
        held_.erase(it);
      }
    }
    return out;
  }

  int wait_descriptor() const override { return ConnectionNumber(display_); }

 private:
  struct Registration {
    unsigned modifiers = 0;
    std::vector<KeyCode> keycodes;
    bool any_modifiers = false;  // grabbed with AnyModifier
  };

  // Caps Lock and Num Lock change nothing about a shortcut: every combination of them is grabbed.
  std::array<unsigned, 4> lock_variants() const { return {0u, LockMask, num_lock_, LockMask | num_lock_}; }

  void find_lock_masks() {
    const KeyCode num_lock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return;
    for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) num_lock_ = 1u << modifier;
    XFreeModifiermap(map);
  }

  int match(KeyCode code, unsigned state) const {
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    for (const auto& [id, registration] : registrations_) {
      if (!registration.any_modifiers && (state & relevant) != registration.modifiers) continue;
      for (KeyCode k : registration.keycodes)
        if (k == code) return id;
    }
    return 0;
  }

  void ungrab(const Registration& registration) {
    if (registration.any_modifiers) {
      for (KeyCode code : registration.keycodes) XUngrabKey(display_, code, AnyModifier, root_);
      return;
    }
    for (KeyCode code : registration.keycodes)
      for (unsigned locks : lock_variants()) XUngrabKey(display_, code, registration.modifiers | locks, root_);
  }

  Display* display_;
  Window root_;
  int extension_ = 0;
  GrabCheck check_;
  unsigned num_lock_ = 0;
  int next_id_ = 1;
  std::map<int, Registration> registrations_;
  std::map<KeyCode, int> held_;
};

}  // namespace

Result<std::unique_ptr<KeyboardHook>> create_x11_keyboard_hook() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      return fail("this Wayland session has no X server (XWayland) for global shortcuts");
    return fail("no display: global shortcuts need an X server");
  }
  Display* display = XOpenDisplay(name);
  if (!display) return fail(fmt::format("cannot open the X display {}", name));
  return std::unique_ptr<KeyboardHook>(std::make_unique<X11KeyboardHook>(display));
}

}  // namespace vl::dictation
