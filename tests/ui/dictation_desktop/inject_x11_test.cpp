// Dictated text reaching real programs by paste: a GTK text field with Ctrl+V and Debian's xterm,
// as installed, with Shift+Insert, the earlier clipboard and selection back afterwards, and "manual" when the window
// has gone or another program is in front. No window manager runs: the delivery focuses the
// window itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "dictation/inject.hpp"
#include "e2e/bridge/running_app.hpp"
#include "dictation/inject_x11.hpp"
#include "support/test_env.hpp"
#include "ui/dictation_desktop/x_keyboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

// POSIX leaves this declaration to the program. Child passes it on, so that the spawned programs
// inherit DISPLAY and the rest of the environment.
extern char** environ;

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

// Generous for a loaded two-core machine; each wait ends as soon as its condition holds.
constexpr auto kBound = 30s;

// The condition is tested before the clock, so one that already holds returns without a sleep. It
// may run many times, and some callers use it to store what they found, such as a window id.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that does not exist yet reads as an empty string, so callers can poll for text before the
// other program has created it.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A program started through PATH and tied to this object's life: the destructor asks it to end and
// blocks until it has, so that no process or window of it reaches the next test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    // These pointers lead into argv's own strings, which must stay unchanged until the spawn below
    // has returned. The list ends with a null pointer, as exec requires.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // A failed spawn leaves 0, which the tests check before they go on.
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
  }
  ~Child() {
    // kill with pid 0 would signal the whole process group, the test itself included.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same process twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Reads one number from a window property. A missing property is no error for Xlib: the call
// succeeds with zero items, and the result is nullopt, as for a wrong format.
std::optional<unsigned long> cardinal(Display* d, ::Window w, const char* name) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &actual, &format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  // Xlib hands out format 32 data as an array of long, which is 8 bytes per item on 64-bit Linux,
  // so a 32-bit read would be wrong here.
  if (data && format == 32 && items == 1) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

// A viewable top-level window that `matches`.
::Window find_window(Display* d, const std::function<bool(::Window)>& matches) {
  ::Window root_return = None, parent = None;
  ::Window* children = nullptr;
  unsigned count = 0;
  ::Window found = None;
  // Only direct children of the root are looked at, from the bottom of the stack upwards, so of
  // several matches the lowest wins.
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return None;
  for (unsigned i = 0; i < count && found == None; ++i) {
    XWindowAttributes a;
    // Hidden windows are passed over because the tests focus what they find, and X refuses focus
    // to a window that is not viewable.
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && matches(children[i]))
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// The viewable top-level window of process `pid`.
::Window window_of(Display* d, pid_t pid) {
  // A window without the property gives nullopt, which never equals a number, so it cannot match
  // by accident.
  return find_window(d, [&](::Window w) { return cardinal(d, w, "_NET_WM_PID") == static_cast<unsigned long>(pid); });
}

// The instance name, which xterm takes from its -name option. A window without a class hint gives
// an empty string. Xlib allocates both strings separately, so both are freed, though only one is
// used.
std::string res_name(Display* d, ::Window w) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::string out = hint.res_name ? hint.res_name : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// A window the test owns, named as a process's: ours (the main window) or another program's.
struct OwnWindow {
  Display* d;
  ::Window w;
  OwnWindow(Display* display, unsigned long pid) : d(display) {
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 400, 300, 200, 100, 0, 0, 0);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // This must come before the map request; otherwise MapNotify would not be sent here and the
    // loop below would wait for ever.
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    XEvent e;
    // Other structure events can come first, so the loop reads on until the window is mapped.
    // After that it can take the focus.
    do XWindowEvent(d, w, StructureNotifyMask, &e);
    while (e.type != MapNotify);
  }
  ~OwnWindow() {
    // The sync makes sure the server has destroyed the window before the test goes on, which
    // matters where a vanished target is the point.
    XDestroyWindow(d, w);
    XSync(d, False);
  }
};

// The sync returns once the server has handled the request, so a query made on another connection
// afterwards sees the new focus. If the window is destroyed, the focus falls back to the pointer
// root.
void focus(Display* d, ::Window w) {
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

struct PasteRig {
  test::XClient x;
  test::TempDir dir;
  DictationStatusHub hub;
  // The three desktops are separate connections, so a text copied by one and read by another
  // really passes through the X server.
  std::shared_ptr<X11Desktop> desktop;
  // Two other programs of the desktop: one copied the user's text before the take, one reads.
  std::shared_ptr<X11Desktop> earlier_owner;
  std::shared_ptr<X11Desktop> reader;
  // Declared last and therefore destroyed first, after the destructor has stopped it, while the
  // hub and the desktop it was given still exist.
  std::unique_ptr<DictationInjector> injector;

  PasteRig() {
    auto opened = X11Desktop::open();
    auto other = X11Desktop::open();
    auto third = X11Desktop::open();
    if (!opened || !other || !third) throw std::runtime_error("no X display");
    desktop = *opened;
    earlier_owner = *other;
    reader = *third;
    injector = std::make_unique<DictationInjector>(hub, desktop, desktop, InjectorHooks{});
    // No window manager here: a stale active-window property from another test would mislead.
    XDeleteProperty(x.display(), DefaultRootWindow(x.display()), XInternAtom(x.display(), "_NET_ACTIVE_WINDOW", False));
    XSync(x.display(), False);
  }
  ~PasteRig() { injector->stop(); }

  // With keepClipboard off, the earlier clipboard text is due back after a paste, which is what
  // the tests wait for.
  DictationSettings restoring() {
    DictationSettings s;
    s.keepClipboard = false;
    s.autoInsert = true;
    return s;
  }
  // A failed read comes back as text: it compares unequal to what is expected and shows its cause
  // in the failure message.
  std::string clipboard() {
    auto text = reader->read_text();
    return text ? *text : "error: " + text.error_text();
  }
};

TEST(DictationPasteX11, a_gtk_text_field_receives_the_text_and_the_earlier_clipboard_comes_back) {
  // The path of the small GTK program, set by the test runner. It gets the name of a file as its
  // argument, and the tests read the field's text from there.
  const char* probe = std::getenv("VL_PASTE_PROBE");
  ASSERT_NE(probe, nullptr) << "run through ctest";
  PasteRig rig;
  Display* d = rig.x.display();
  const auto out = rig.dir / "entry.txt";
  ASSERT_TRUE(rig.earlier_owner->write_text("abc, copied before"));
  // Reading it back first proves that the earlier text was really there, so its return later means
  // something.
  ASSERT_EQ(rig.clipboard(), "abc, copied before");

  Child field({probe, out.string()});
  ASSERT_GT(field.pid(), 0);
  ::Window window = None;
  ASSERT_TRUE(eventually([&] { return (window = window_of(d, field.pid())) != None; })) << "the GTK window appears";
  focus(d, window);
  const PasteTarget target = capture_foreground_app();
  ASSERT_EQ(target.target_window, window);
  EXPECT_EQ(target.app_name, "gtk_paste_probe");

  // The umlaut, the sharp s and the check mark take two or three bytes each in UTF-8, so a paste
  // in a narrower encoding would not compare equal.
  const std::string text = "Hello from dictation, grüße ✓";
  auto delivered = rig.injector->deliver_dictation_text(text, target, rig.restoring());
  ASSERT_TRUE(delivered) << delivered.error_text();
  EXPECT_EQ(*delivered, DictationDelivery::pasted);
  EXPECT_TRUE(eventually([&] { return file_text(out) == text; })) << "the field holds: " << file_text(out);
  // The restore follows after the delivery has returned, so it is waited for and not checked at
  // once.
  EXPECT_TRUE(eventually([&] { return rig.clipboard() == "abc, copied before"; })) << rig.clipboard();
  EXPECT_TRUE(eventually([&] { return rig.injector->pending_restores() == 0; }));

  // A modifier the user still holds is let go for the chord (Ctrl+Shift+V does not paste in a
  // GTK field) and pressed again afterwards.
  rig.x.press({XK_Shift_R});
  // The field keeps its first text and its caret, so the expected content is both texts joined.
  auto again = rig.injector->deliver_dictation_text(" More.", target, rig.restoring());
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(*again, DictationDelivery::pasted);
  EXPECT_TRUE(eventually([&] { return file_text(out) == text + " More."; })) << "the field holds: " << file_text(out);
  char keymap[32] = {};
  // The keymap has one bit for each of 256 key codes. Code 62, for example, is byte 7 (62 / 8),
  // bit 6 (62 % 8).
  XQueryKeymap(d, keymap);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_R);
  EXPECT_TRUE(keymap[shift / 8] & (1 << (shift % 8))) << "right Shift is held again";
  // A key pressed through XTest stays down on the server until it is released, and would change
  // what later tests type.
  rig.x.release({XK_Shift_R});
}

// The part of a window manager a delivery relies on: it names itself on the root, keeps
// _NET_ACTIVE_WINDOW and activates the window a client message asks for.
class TestWindowManager {
 public:
  explicit TestWindowManager(::Window active) : d_(XOpenDisplay(nullptr)) {
    const ::Window root = DefaultRootWindow(d_);
    // EWMH wants this property on the root and on the window it names, both pointing to that
    // window, so that a leftover from a manager that died can be told from a living one.
    check_ = XCreateSimpleWindow(d_, root, 0, 0, 1, 1, 0, 0, 0);
    for (::Window w : {root, check_})
      XChangeProperty(d_, w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&check_), 1);
    set_active(active);
    // With this mask the server turns other clients' map and configure calls into requests that
    // run has to carry out; without that, no new window would appear. Only one client at a time
    // may hold the redirect.
    XSelectInput(d_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d_, False);
    // Started last, when the properties are in place. From here until the join in the destructor,
    // only the thread uses d_; requests() touches nothing but the list under its mutex.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~TestWindowManager() {
    thread_.request_stop();
    // The thread must have ended before the display it reads from is used here and closed. It
    // notices the stop within about 20 ms, the limit of its poll.
    thread_.join();
    // Properties on the root outlive the connection that set them, so they are removed by hand. A
    // stale active window would mislead the tests that run without a manager.
    XDeleteProperty(d_, DefaultRootWindow(d_), atom("_NET_SUPPORTING_WM_CHECK"));
    XDeleteProperty(d_, DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"));
    XCloseDisplay(d_);
  }
  // The windows asked for, with the source the request named (2: a pager or similar tool).
  std::vector<std::pair<::Window, long>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  void set_active(::Window w) {
    XChangeProperty(d_, DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
  }
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Events that Xlib has already read into its own queue no longer wake poll, so the queue is
      // emptied before the thread sleeps.
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MapRequest) {
          XMapWindow(d_, e.xmaprequest.window);
        } else if (e.type == ConfigureRequest) {
          // The values are passed on as asked; value_mask tells the server which of them count.
          XWindowChanges c{e.xconfigurerequest.x, e.xconfigurerequest.y, e.xconfigurerequest.width,
                           e.xconfigurerequest.height, e.xconfigurerequest.border_width, e.xconfigurerequest.above,
                           e.xconfigurerequest.detail};
          XConfigureWindow(d_, e.xconfigurerequest.window, static_cast<unsigned>(e.xconfigurerequest.value_mask), &c);
        } else if (e.type == ClientMessage && e.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
          {
            std::lock_guard lock(mutex_);
            // The first data item of the message is the source of the request, which the test
            // compares with 2.
            requests_.emplace_back(e.xclient.window, e.xclient.data.l[0]);
          }
          XRaiseWindow(d_, e.xclient.window);
          XSetInputFocus(d_, e.xclient.window, RevertToPointerRoot, CurrentTime);
          // The focus alone does not change the property, and programs that ask for the active
          // window read the property.
          set_active(e.xclient.window);
        }
        XFlush(d_);
      }
      // Sleeps until the server sends something, but 20 ms at most, so that a stop request is seen
      // soon.
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }

  Display* d_;
  ::Window check_;
  std::mutex mutex_;
  std::vector<std::pair<::Window, long>> requests_;
  std::jthread thread_;
};

TEST(DictationPasteX11, a_window_manager_is_asked_to_bring_the_target_back) {
  const char* probe = std::getenv("VL_PASTE_PROBE");
  ASSERT_NE(probe, nullptr) << "run through ctest";
  PasteRig rig;
  Display* d = rig.x.display();
  const auto out = rig.dir / "entry.txt";
  Child field({probe, out.string()});
  ::Window window = None;
  ASSERT_TRUE(eventually([&] { return (window = window_of(d, field.pid())) != None; }));
  focus(d, window);
  OwnWindow main_window(d, static_cast<unsigned long>(getpid()));
  {
    TestWindowManager manager(window);
    const PasteTarget target = capture_foreground_app();
    ASSERT_EQ(target.target_window, window) << "the manager's active window";
    // The user went to this program's main window during the take.
    focus(d, main_window.w);
    // This manager updates the property only when asked by a client message, so the test has to
    // write it after moving the focus itself.
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&main_window.w), 1);
    XSync(d, False);

    // This program's own window in front does not stop the delivery: the target is brought back.
    // Another program's window in front would give manual, as a later test shows.
    auto delivered = rig.injector->deliver_dictation_text("Brought back.", target, rig.restoring());
    ASSERT_TRUE(delivered) << delivered.error_text();
    EXPECT_EQ(*delivered, DictationDelivery::pasted);
    EXPECT_TRUE(eventually([&] { return file_text(out) == "Brought back."; })) << "the field holds: " << file_text(out);
    const auto asked = manager.requests();
    // Exactly one request: repeated ones would show up here even though the paste worked.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, window);
    EXPECT_EQ(asked[0].second, 2);
  }
}

// Another program holding PRIMARY, as one does while the user has text selected in it.
class TestSelectionOwner {
 public:
  explicit TestSelectionOwner(std::string text) : d_(XOpenDisplay(nullptr)), text_(std::move(text)) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Requests for PRIMARY now go to this window. The sync makes that true before the constructor
    // returns.
    XSetSelectionOwner(d_, XA_PRIMARY, w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~TestSelectionOwner() {
    thread_.request_stop();
    thread_.join();
    // Closing the connection destroys the window, and with it any hold on PRIMARY that is left.
    XCloseDisplay(d_);
  }
  ::Window window() const { return w_; }

 private:
  void run(std::stop_token stop) {
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    while (!stop.stop_requested()) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        // The loss of the selection arrives as another event type and needs no action: the server
        // sends later requests to the new owner.
        if (e.type != SelectionRequest) continue;
        const auto& r = e.xselectionrequest;
        XEvent out{};
        out.xselection.type = SelectionNotify;
        out.xselection.requestor = r.requestor;
        out.xselection.selection = r.selection;
        out.xselection.target = r.target;
        out.xselection.time = r.time;
        // None means refused. It is replaced only when the text has been stored, so a request for
        // another format, such as the list of targets, gets a proper refusal.
        out.xselection.property = None;
        if (r.target == utf8 || r.target == XA_STRING) {
          // The text must be on the requestor's window before the notification goes out, because
          // the requestor reads it on that signal.
          XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
          out.xselection.property = r.property;
        }
        XSendEvent(d_, r.requestor, False, NoEventMask, &out);
        XFlush(d_);
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }

  Display* d_;
  ::Window w_;
  std::string text_;
  std::jthread thread_;
};

// PRIMARY's text as a middle click would fetch it; an error text when nobody gives one.
std::string primary_text(Display* d) {
  // A new window for each call, so a late answer to an earlier request cannot be taken for this
  // one.
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(d, "VL_TEST_PRIMARY", False);
  XConvertSelection(d, XA_PRIMARY, XInternAtom(d, "UTF8_STRING", False), property, w, CurrentTime);
  XFlush(d);
  XEvent e;
  std::string out = "error: no answer";
  // The check does not block, which lets eventually limit the wait. SelectionNotify is sent
  // straight to the requestor and needs no event mask.
  if (eventually([&] { return XCheckTypedWindowEvent(d, w, SelectionNotify, &e) == True; })) {
    out = "error: refused";
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 1 << 20 units of 4 bytes, that is 4 MiB, and deletes the property once it is
    // read. For text of format 8, items is the length in bytes.
    if (e.xselection.property != None &&
        XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) == Success &&
        data)
      out.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
  }
  XDestroyWindow(d, w);
  XSync(d, False);
  return out;
}

TEST(DictationPasteX11, a_default_xterm_brought_back_gets_the_text_and_the_earlier_selection_comes_back) {
  PasteRig rig;
  Display* d = rig.x.display();
  const auto ready = rig.dir / "ready";
  const auto first_out = rig.dir / "first.txt";
  const auto second_out = rig.dir / "second.txt";
  const std::string first = "echo dictated into a terminal";
  const std::string second = " and once more";
  ASSERT_TRUE(rig.earlier_owner->write_text("earlier"));
  // The first half of the test expects PRIMARY to be without an owner again at the end, so it has
  // to start that way.
  ASSERT_EQ(XGetSelectionOwner(d, XA_PRIMARY), static_cast<::Window>(None)) << "nothing is selected yet";

  // xterm with the bindings it is installed with: Ctrl+Shift+V pastes nothing there.
  auto read_into = [](std::size_t size, const std::filesystem::path& out) {
    // head ends after exactly the given number of bytes, and mv gives the file its final name only
    // then, so a half-read text is never seen under it.
    return "head -c " + std::to_string(size) + " > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" +
           out.string() + "'";
  };
  // Without canonical mode the bytes reach head with no Enter. The ready file is made after stty,
  // so nothing is pasted before the terminal is set. The first head takes 29 bytes and the second
  // 14; a longer first paste would spill into the second file.
  const std::string script = "stty -icanon -echo && : > '" + ready.string() + "' && " +
                             read_into(first.size(), first_out) + " && " + read_into(second.size(), second_out);
  Child term({"xterm", "-name", "vlpasteterm", "-geometry", "60x5+0+0", "-e", "sh", "-c", script});
  ASSERT_GT(term.pid(), 0);
  ::Window window = None;
  ASSERT_TRUE(eventually([&] {
    // The window is found by the name given with -name. Waiting for the ready file as well matters
    // because xterm shows its window before the shell has run the script.
    window = find_window(d, [&](::Window w) { return res_name(d, w) == "vlpasteterm"; });
    return window != None && std::filesystem::exists(ready);
  })) << "xterm starts its shell";
  focus(d, window);
  const PasteTarget target = capture_foreground_app();
  ASSERT_EQ(target.target_window, window);

  // The user clicked into this program's own window while the take ran.
  OwnWindow main_window(d, static_cast<unsigned long>(getpid()));
  focus(d, main_window.w);

  auto delivered = rig.injector->deliver_dictation_text(first, target, rig.restoring());
  ASSERT_TRUE(delivered) << delivered.error_text();
  EXPECT_EQ(*delivered, DictationDelivery::pasted);
  // By default xterm pastes PRIMARY on Shift+Insert, so the text can only arrive here if the
  // delivery offered it there, not just on the clipboard.
  EXPECT_TRUE(eventually([&] { return file_text(first_out) == first; })) << "the terminal read: " << file_text(first_out);
  EXPECT_TRUE(eventually([&] { return rig.clipboard() == "earlier"; })) << rig.clipboard();
  EXPECT_TRUE(eventually([&] { return XGetSelectionOwner(d, XA_PRIMARY) == None; }))
      << "with nothing selected before, PRIMARY is given up again";

  // Now the user has text selected elsewhere: the terminal still gets the dictated text, and the
  // selection's text is there again afterwards.
  TestSelectionOwner selected("selected before");
  ASSERT_EQ(primary_text(d), "selected before");
  delivered = rig.injector->deliver_dictation_text(second, target, rig.restoring());
  ASSERT_TRUE(delivered) << delivered.error_text();
  EXPECT_EQ(*delivered, DictationDelivery::pasted);
  // Only the new text may be in this file: bytes left over from the first paste would have come
  // first.
  EXPECT_TRUE(eventually([&] { return file_text(second_out) == second; }))
      << "the terminal read: " << file_text(second_out);
  // Asks for the text and not for the owner, since the selection may be given back by another
  // window than the one that held it.
  EXPECT_TRUE(eventually([&] { return primary_text(d) == "selected before"; })) << primary_text(d);
  EXPECT_TRUE(eventually([&] { return rig.clipboard() == "earlier"; })) << rig.clipboard();
  EXPECT_TRUE(eventually([&] { return rig.injector->pending_restores() == 0; }));
}

TEST(DictationPasteX11, a_vanished_window_or_another_program_in_front_leaves_the_text_to_paste_by_hand) {
  PasteRig rig;
  Display* d = rig.x.display();
  ASSERT_TRUE(rig.earlier_owner->write_text("earlier"));

  PasteTarget gone;
  {
    // Process 1 is simply not this one. The window is destroyed at the end of the block, so the
    // captured target names a window that no longer exists.
    OwnWindow brief(d, 1);
    focus(d, brief.w);
    gone = capture_foreground_app();
    ASSERT_EQ(gone.target_window, brief.w);
  }
  auto delivered = rig.injector->deliver_dictation_text("left for you", gone, rig.restoring());
  ASSERT_TRUE(delivered) << delivered.error_text();
  EXPECT_EQ(*delivered, DictationDelivery::manual);
  // The settings ask for a restore, yet the dictated text stays: the user still has to paste it by
  // hand.
  EXPECT_EQ(rig.clipboard(), "left for you");
  EXPECT_EQ(rig.injector->pending_restores(), 0) << "nothing is put back after manual";

  // The target still exists, but the user has moved on to another program.
  OwnWindow target_window(d, 1);
  focus(d, target_window.w);
  const PasteTarget target = capture_foreground_app();
  // A different process id from the target's, so the window in front belongs neither to the target
  // nor to this program.
  OwnWindow elsewhere(d, 2);
  focus(d, elsewhere.w);
  delivered = rig.injector->deliver_dictation_text("not typed there", target, rig.restoring());
  ASSERT_TRUE(delivered) << delivered.error_text();
  EXPECT_EQ(*delivered, DictationDelivery::manual);
  EXPECT_EQ(rig.clipboard(), "not typed there");

  // A window of this process is never typed into.
  OwnWindow ours(d, static_cast<unsigned long>(getpid()));
  focus(d, ours.w);
  // Target and foreground are the same window here, so only its owner, this process, can lead to
  // manual.
  delivered = rig.injector->deliver_dictation_text("ours", capture_foreground_app(), rig.restoring());
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, DictationDelivery::manual);
}

TEST(DictationPasteX11, a_write_counts_as_read_once_a_program_fetched_its_text) {
  PasteRig rig;
  auto change = rig.desktop->write_text("dictated");
  ASSERT_TRUE(change);
  // A token that nobody cancels, so the waits end by a read, by a newer change or by their time
  // limit.
  const rt::CancelToken never;
  EXPECT_FALSE(rig.desktop->wait_read(*change, std::chrono::steady_clock::now() + 50ms, never)) << "nobody read it";
  // This read through another connection is the fetch that the next wait reports. It is over by
  // then, so a read that came before the wait counts too.
  EXPECT_EQ(rig.clipboard(), "dictated");
  EXPECT_TRUE(rig.desktop->wait_read(*change, std::chrono::steady_clock::now() + kBound, never));
  // A change replaced before anyone read it ends the wait at once.
  auto next = rig.desktop->write_text("again");
  ASSERT_TRUE(next);
  // Change numbers grow, which is how a newer change can be told from the one waited for.
  EXPECT_GT(*next, *change);
  ASSERT_TRUE(rig.earlier_owner->write_text("another program's copy"));
  EXPECT_FALSE(rig.desktop->wait_read(*next, std::chrono::steady_clock::now() + kBound, never)) << "superseded";
}

TEST(DictationPasteX11, long_texts_go_both_ways_in_steps) {
  PasteRig rig;
  std::string big;
  // Adds whole lines until the text has at least 1 MiB. A plain X request holds at most 65535
  // units of 4 bytes, or 262140 bytes, so the text does not fit into one. The check mark's three
  // bytes in each line would show a cut at the wrong place.
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " of the earlier copy ✓\n";
  ASSERT_TRUE(rig.earlier_owner->write_text(big));
  auto read = rig.reader->read_text();
  ASSERT_TRUE(read) << read.error_text();
  EXPECT_EQ(read->size(), big.size());
  // Compared as a bool so that a failure does not print two texts of a megabyte each; the size
  // check above gives the short hint.
  EXPECT_TRUE(*read == big);
  // Another program's copy replaces ours: the change number moves on.
  const std::uint64_t before = rig.desktop->sequence();
  ASSERT_TRUE(rig.desktop->write_text("mine"));
  ASSERT_TRUE(rig.earlier_owner->write_text("theirs"));
  // Two changes are due, the own write and the other program's: from 5, say, to at least 7. News
  // of the second comes as an event, so it is waited for.
  EXPECT_TRUE(eventually([&] { return rig.desktop->sequence() >= before + 2; }));
  EXPECT_EQ(rig.clipboard(), "theirs");
}

// A clipboard manager as desktops run one: asked to save, it fetches the clipboard's text and
// from then on holds the clipboard itself.
class TestClipboardManager {
 public:
  TestClipboardManager() : d_(XOpenDisplay(nullptr)) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w_, PropertyChangeMask);
    // Programs find a clipboard manager by asking who owns this selection, so owning it is all the
    // announcement needed.
    XSetSelectionOwner(d_, atom("CLIPBOARD_MANAGER"), w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~TestClipboardManager() {
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(d_);
  }
  // Returns a copy under the lock, because the test reads while run may be writing. run calls it
  // as well, at a point where it does not hold the mutex.
  std::string saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // Answers a selection request. The property names where the data was put, and None tells the
  // requestor that it gets nothing.
  void reply(const XSelectionRequestEvent& r, Atom property) {
    XEvent out{};
    out.xselection.type = SelectionNotify;
    out.xselection.requestor = r.requestor;
    out.xselection.selection = r.selection;
    out.xselection.target = r.target;
    out.xselection.property = property;
    out.xselection.time = r.time;
    XSendEvent(d_, r.requestor, False, NoEventMask, &out);
    XFlush(d_);
  }

  void run(std::stop_token stop) {
    // The save request is kept here while the clipboard's text is being fetched, since that answer
    // arrives later as an event of its own.
    std::optional<XSelectionRequestEvent> saving;
    while (!stop.stop_requested()) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest && e.xselectionrequest.target == atom("SAVE_TARGETS")) {
          saving = e.xselectionrequest;
          // The text comes from the program that asked for the save: it must go on serving its
          // clipboard until the reply arrives.
          XConvertSelection(d_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("SAVED"), w_, CurrentTime);
        } else if (e.type == SelectionNotify && saving) {
          Atom type;
          int format;
          unsigned long items, after;
          unsigned char* data = nullptr;
          if (e.xselection.property != None &&
              XGetWindowProperty(d_, w_, atom("SAVED"), 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                                 &after, &data) == Success && data) {
            std::lock_guard lock(mutex_);
            saved_.assign(reinterpret_cast<char*>(data), items);
          }
          if (data) XFree(data);
          // The manager takes the clipboard before it replies. A program that ends on the reply
          // therefore leaves no gap without an owner.
          XSetSelectionOwner(d_, atom("CLIPBOARD"), w_, CurrentTime);
          reply(*saving, saving->property);
          // Without a pending save, a further SelectionNotify is ignored.
          saving.reset();
        } else if (e.type == SelectionRequest) {
          const auto& r = e.xselectionrequest;
          // Text is offered in this one format; a request for another is refused, so that the
          // requestor does not wait in vain.
          if (r.target == atom("UTF8_STRING")) {
            const std::string text = saved();
            XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            reply(r, r.property);
          } else {
            reply(r, None);
          }
        }
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }

  Display* d_;
  ::Window w_;
  std::mutex mutex_;
  std::string saved_;
  std::jthread thread_;
};

TEST(DictationPasteX11, the_clipboard_text_outlives_the_program_through_a_clipboard_manager) {
  PasteRig rig;
  {
    TestClipboardManager manager;
    ASSERT_TRUE(rig.desktop->write_text("left on the clipboard"));
    rig.desktop->stop();
    // Checked without waiting: stop returns only when the manager has the text.
    EXPECT_EQ(manager.saved(), "left on the clipboard");
    // The desktop that wrote the text has stopped, so this answer comes from the manager.
    EXPECT_EQ(rig.clipboard(), "left on the clipboard");
    EXPECT_EQ(rig.desktop->write_text("x").error_text(), "channel closed");
  }
  // Without a manager the stop does not wait for one.
  ASSERT_TRUE(rig.earlier_owner->write_text("no manager"));
  rig.earlier_owner->stop();
}

// The whole road in the program: the paste-last shortcut pressed over a GTK field puts the newest
// history entry there, and the earlier clipboard text comes back.
TEST(DictationPasteX11, the_running_programs_paste_last_shortcut_types_the_newest_history_entry) {
  const char* probe = std::getenv("VL_PASTE_PROBE");
  ASSERT_NE(probe, nullptr) << "run through ctest";
  test::TempDir dir;
  const auto root = dir.path();
  for (const char* d : {"run", "data", "config", "home", "appdata"}) std::filesystem::create_directories(root / d);
  const nlohmann::json settings = {{"enabled", true},         {"shortcut", "Ctrl+Alt+D"},
                                   {"pasteLastShortcut", "Ctrl+Alt+P"}, {"autoInsert", true},
                                   {"keepClipboard", false},  {"sound", false}};
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the program starts and reads it.
  std::ofstream(root / "appdata" / "dictation-settings.json") << nlohmann::json{{"settings", settings}}.dump();
  test::RunningApp::Options options;
  // The shortcut and the paste need a real display.
  options.headless = false;
  options.reuse_dir = root;
  test::RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_TRUE(app.wait_for_log("Window dictation-pill loaded " + app.origin() + "/dictation-pill.html", 60s)) << app.log();
  // The shortcut is typed only after the log shows that the hotkey thread is binding; a key
  // pressed earlier would be lost.
  ASSERT_TRUE(app.wait_for_log("Dictation hotkey bound: Ctrl+Alt+D", 60s)) << app.log();
  const nlohmann::json entry = {{"id", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"},
                                {"createdAt", "2026-12-18T04:00:00+00:00"},
                                {"rawText", "from the history"},
                                {"text", "From the history."},
                                {"durationSeconds", 1.5},
                                {"transcribeMs", 120},
                                {"appName", "gedit"},
                                {"language", "en"}};
  // The entry goes in through the program's own command while it runs. Its text differs from
  // rawText, so the field shows which of the two is pasted.
  auto restored = app.call("dictation_restore_history", nlohmann::json{{"entry", entry}}.dump());
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body;

  auto before = X11Desktop::open();
  auto reader = X11Desktop::open();
  ASSERT_TRUE(before && reader);
  // Copied by the test's connection, outside the program, which then has to fetch this text and
  // give it back.
  ASSERT_TRUE((*before)->write_text("copied before"));
  test::XClient x;
  Display* d = x.display();
  const auto out = dir / "entry.txt";
  Child field({probe, out.string()});
  ::Window window = None;
  ASSERT_TRUE(eventually([&] { return (window = window_of(d, field.pid())) != None; }));
  focus(d, window);

  x.tap({XK_Control_L, XK_Alt_L, XK_p});
  EXPECT_TRUE(eventually([&] { return file_text(out) == "From the history."; })) << "the field holds: " << file_text(out)
                                                                                 << "\n" << app.log();
  EXPECT_TRUE(eventually([&] {
    auto text = (*reader)->read_text();
    return text && *text == "copied before";
  }));
  auto status = app.call("dictation_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"state":"idle"})") << "a pasted text publishes nothing";
  // The exit code shows an orderly end after the paste and the restore.
  EXPECT_EQ(app.stop(), 0) << app.log();
}

TEST(DictationPasteX11, the_running_program_copies_to_the_desktop_clipboard_and_names_its_language) {
  test::RunningApp::Options options;
  options.headless = false;
  test::RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  // Its web views have started, so that the stop at the end does not cut their launch short.
  ASSERT_TRUE(app.wait_for_log("Window dictation-pill loaded " + app.origin() + "/dictation-pill.html", 60s)) << app.log();
  auto reader = X11Desktop::open();
  ASSERT_TRUE(reader);

  // The line break and the check mark must survive both the JSON of the call and the clipboard.
  const std::string text = "copied by the program\nsecond line ✓";
  auto copied = app.call("dictation_copy", nlohmann::json{{"text", text}}.dump());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->status, 200) << copied->body;
  EXPECT_EQ(copied->body, "null");
  // Read over the test's own connection, so the text has really left the program and not only its
  // memory.
  auto held = (*reader)->read_text();
  ASSERT_TRUE(held) << held.error_text();
  EXPECT_EQ(*held, text);

  // Set while the program runs; the capabilities below must name the new language without a
  // restart.
  auto language = app.call("set_language_preference", R"({"language":"de"})");
  ASSERT_TRUE(language);
  ASSERT_EQ(language->status, 200) << language->body;
  auto capabilities = app.call("dictation_capabilities");
  ASSERT_TRUE(capabilities);
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(capabilities->body,
            R"({"appleSpeech":false,"correctionWatcher":false,"clipboardRestore":false,"safePaste":true,"language":"de",)"
            R"("typingDesktop":true})");
  auto status = app.call("dictation_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"state":"idle"})");
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::dictation
