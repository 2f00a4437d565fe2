// The foreground application as a window manager names it: windows of the test's own carrying
// the EWMH properties, and the root's _NET_ACTIVE_WINDOW set as a window manager would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "dictation/native.hpp"
#include "ui/dictation_desktop/x_keyboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

struct ProbeWindow {
  Display* display;
  ::Window window;

  ProbeWindow(Display* d, const char* res_class, std::optional<unsigned long> pid) : display(d) {
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 120, 80, 0, 0, 0);
    XClassHint hint{const_cast<char*>("probe"), const_cast<char*>(res_class)};
    XSetClassHint(d, window, &hint);
    if (pid) {
      unsigned long value = *pid;
      XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    }
    XSync(d, False);
  }
  ~ProbeWindow() {
    XDestroyWindow(display, window);
    XSync(display, False);
  }
};

void set_active(Display* d, std::optional<::Window> window) {
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  if (!window) {
    XDeleteProperty(d, DefaultRootWindow(d), active);
  } else {
    unsigned long value = *window;
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  }
  XSync(d, False);
}

// The id of a process that has ended: nothing is left to read at /proc/<pid>.
pid_t ended_process() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(ForegroundAppX11, names_the_active_windows_program) {
  test::XClient x;
  Display* d = x.display();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();

  ProbeWindow with_pid(d, "ProbeWithPid", static_cast<unsigned long>(getpid()));
  set_active(d, with_pid.window);
  PasteTarget app = capture_foreground_app();
  EXPECT_EQ(app.target_window, with_pid.window);
  EXPECT_EQ(app.owner_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(app.app_name, self);

  // A window that names no process is known by its class.
  ProbeWindow no_pid(d, "ProbeWithoutPid", std::nullopt);
  set_active(d, no_pid.window);
  app = capture_foreground_app();
  EXPECT_EQ(app.target_window, no_pid.window);
  EXPECT_EQ(app.owner_pid, 0u);
  EXPECT_EQ(app.app_name, "ProbeWithoutPid");

  // A process that cannot be read leaves the name empty but keeps the window and the id.
  const pid_t gone = ended_process();
  ProbeWindow unreadable(d, "ProbeGone", static_cast<unsigned long>(gone));
  set_active(d, unreadable.window);
  app = capture_foreground_app();
  EXPECT_EQ(app.target_window, unreadable.window);
  EXPECT_EQ(app.owner_pid, static_cast<std::uint32_t>(gone));
  EXPECT_EQ(app.app_name, "");

  // An active window that has gone away: what could be read, and no failure.
  ::Window destroyed = 0;
  {
    ProbeWindow brief(d, "ProbeBrief", 1ul);
    destroyed = brief.window;
  }
  set_active(d, destroyed);
  app = capture_foreground_app();
  EXPECT_EQ(app.target_window, destroyed);
  EXPECT_EQ(app.owner_pid, 0u);
  EXPECT_EQ(app.app_name, "");
}

TEST(ForegroundAppX11, without_a_window_manager_the_focused_window_counts) {
  test::XClient x;
  Display* d = x.display();
  set_active(d, std::nullopt);
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  PasteTarget none = capture_foreground_app();
  EXPECT_EQ(none.target_window, 0u);
  EXPECT_EQ(none.owner_pid, 0u);
  EXPECT_EQ(none.app_name, "");

  ProbeWindow top(d, "ProbeFocused", static_cast<unsigned long>(getpid()));
  ::Window inner = XCreateSimpleWindow(d, top.window, 5, 5, 20, 20, 0, 0, 0);
  XSelectInput(d, inner, StructureNotifyMask);
  XMapWindow(d, top.window);
  XMapWindow(d, inner);
  XEvent event;
  do XWindowEvent(d, inner, StructureNotifyMask, &event);
  while (event.type != MapNotify);
  XSetInputFocus(d, inner, RevertToParent, CurrentTime);
  XSync(d, False);
  PasteTarget app = capture_foreground_app();
  EXPECT_EQ(app.target_window, top.window) << "the focused window's top-level window";
  EXPECT_EQ(app.owner_pid, static_cast<std::uint32_t>(getpid()));
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

}  // namespace
}  // namespace vl::dictation
