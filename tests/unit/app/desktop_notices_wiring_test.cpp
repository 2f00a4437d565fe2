// Whether a page of the main window is open for the desktop notices: a listening stream is needed,
// and a window of our own must be shown; a window loop that does not answer counts as shown.
#include "app/desktop_notices_wiring.hpp"

#include <gtest/gtest.h>

#include "shell/main_loop.hpp"
#include "unit/shell/fake_window.hpp"

namespace vl::app {
namespace {

using namespace std::chrono_literals;

TEST(MainPageOpen, needs_a_listening_stream_and_a_shown_window) {
  enum class Window { none, shown, hidden };
  struct Case {
    std::size_t streams;
    Window window;
    bool open;
  };
  const Case cases[] = {
      {0, Window::none, false}, {1, Window::none, true},    {2, Window::shown, true},
      {1, Window::hidden, false}, {0, Window::shown, false},
  };
  for (const Case& c : cases) {
    shell::App app;
    if (c.window != Window::none) {
      auto window = std::make_shared<test::FakeWindow>("main");
      window->visible = c.window == Window::shown;
      app.add_window(window);
    }
    EXPECT_EQ(main_page_open(app, c.streams, 1s), c.open) << c.streams << " " << static_cast<int>(c.window);
  }
}

TEST(MainPageOpen, a_window_loop_that_does_not_answer_counts_as_shown) {
  shell::App app;
  auto window = std::make_shared<test::FakeWindow>("main");
  window->visible = false;
  app.add_window(window);
  shell::HeadlessLoop loop;  // never run
  app.set_main_loop(&loop);
  EXPECT_TRUE(main_page_open(app, 1, 50ms));
  app.set_main_loop(nullptr);
}

}  // namespace
}  // namespace vl::app
