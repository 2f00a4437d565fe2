// The program itself on a display: at start it builds the overlay window hidden beside the main
// window, loading the overlay page from its bridge.
#include <gtest/gtest.h>

#include "e2e/bridge/running_app.hpp"
#include "ui/dictation_desktop/x_keyboard.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// A title match is not enough: the overlay may exist unmapped, so the window must also be
// viewable. The scan goes on after a hidden match, since another window could share the title.
bool has_shown_window_titled(Display* d, const std::string& title) {
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  bool found = false;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return false;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      XWindowAttributes a;
      if (title == name && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) found = true;
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

TEST(DictationOverlayProgram, the_program_prepares_the_overlay_hidden_at_start) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  RunningApp::Options options;
  options.headless = false;
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  // The page's load message shows that the overlay has been built. Without this wait the check for
  // a hidden window below could pass merely because there was no window yet.
  ASSERT_TRUE(app.wait_for_log("Window dictation-pill loaded " + app.origin() + "/dictation-pill.html", 60s)) << app.log();
  // The whole log is searched, from the start of the program up to the loaded overlay.
  EXPECT_EQ(app.log().find(app.token()), std::string::npos) << "the token never reaches the log";
  XClient x;
  EXPECT_FALSE(has_shown_window_titled(x.display(), "Dictation")) << "the overlay waits hidden";
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
