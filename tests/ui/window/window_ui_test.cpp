// The main window in a real X server: it opens, loads the stored start page, whose script calls
// the back end over the bridge, and a screenshot shows it drawn.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/bridge/running_app.hpp"
#include "ui/window/screenshot.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowUi, opens_the_page_which_reaches_the_back_end) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  RunningApp::Options options;
  options.headless = false;
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();

  ASSERT_TRUE(app.wait_for_log("Window main loaded " + app.origin() + "/index.html", 30s)) << app.log();
  // The recording page's own script reads the recording preferences through the bridge.
  ASSERT_TRUE(app.wait_for_log("No stored preferences found, using defaults", 30s)) << app.log();
  EXPECT_EQ(app.log().find(app.token()), std::string::npos) << "the token never reaches the log";

  const char* target = std::getenv("VL_SCREENSHOT");
  TempDir dir;
  std::filesystem::path png = target ? std::filesystem::path(target) : dir / "main-window.png";
  // The first frames may still be empty: the page is drawn shortly after loading.
  std::size_t colours = 0;
  for (int i = 0; i < 50 && colours < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    colours = screenshot(png);
  }
  EXPECT_GE(colours, 8u) << "the screen shows more than a blank window";
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
