// The module views: how they are made and placed, the first load held back while another module
// signs in, and what their pages' loads, titles and new windows lead to.
#include "modules/views.hpp"

#include <gtest/gtest.h>

#include "module_rig.hpp"
#include "modules/readiness.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vl::modules {
namespace {

using test::ModuleRig;
using test::settles;
using namespace std::chrono_literals;

// The tests make module views on a rig of fakes, then play the part of the page by finishing
// loads, changing titles and asking for windows. What follows is read from three places: the fake
// view itself, the shared module state and the captured log. Some effects happen on other threads;
// those are awaited with settles, while the first-load waits also need the rig's clock to be
// advanced once they sleep on it. The area used here has a viewport height of 0, which places a
// view exactly where its bounds say.
const Bounds kViewArea{240, 56, 800, 600, 0};

std::string view_of(Module m) { return std::string(view_label(m)); }

// Making a view is two calls, add and then hide, and the exact call list shows that nothing else
// was asked of the window. The scripts are in order, bridge before page, and the page script
// carries the theme and the module's own path.
TEST(ModuleViews, are_made_hidden_with_both_scripts_and_the_theme_background) {
  ModuleRig rig;
  ASSERT_TRUE(create_module_webview(*rig.env, Module::time, kViewArea).ok());
  auto view = rig.views->view(view_of(Module::time));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->options.label, "module-time");
  EXPECT_EQ(view->url, *module_base_url(Module::time));
  ASSERT_EQ(view->options.scripts.size(), 2u);
  EXPECT_EQ(view->options.scripts[0], "bridge script");
  EXPECT_EQ(view->options.scripts[1], "page dark=false path=/projects");
  // The rig starts with the light theme, so the view gets the light background; the dark one is
  // read straight from module_background below.
  EXPECT_EQ(view->options.background.red, 250);
  EXPECT_EQ(view->options.background.green, 248);
  EXPECT_EQ(view->options.background.blue, 244);
  EXPECT_FALSE(view->visible);
  EXPECT_EQ(rig.views->calls(), (std::vector<std::string>{"add module-time", "hide module-time"}));
  EXPECT_EQ(module_background(true).red, 18);
  EXPECT_EQ(module_background(true).green, 20);
  EXPECT_EQ(module_background(true).blue, 23);
}

// The shift is the main view's height less the viewport height, added to y. With 740 and 700 it is
// 40, so 56 becomes 96. There is no shift when the viewport height is 0 or the difference is not
// positive, as with 650 and 700. Width and height are raised to at least 1, while a negative x is
// kept: {-5, 0, 0, -3} lands at {-5, 40, 1, 1}. Fractions are kept as well: 740 less 739.5 moves
// 2.25 to 2.75.
TEST(ModuleViews, placement_moves_by_what_the_main_view_exceeds_the_viewport) {
  struct Case {
    double main_height;
    Bounds bounds;
    shell::ViewRect placed;
  };
  const std::vector<Case> cases = {
      {740, {240, 56, 800, 600, 700}, {240, 96, 800, 600}},
      {740, {240, 56, 800, 600, 0}, {240, 56, 800, 600}},
      {700, {240, 56, 800, 600, 700}, {240, 56, 800, 600}},
      {650, {240, 56, 800, 600, 700}, {240, 56, 800, 600}},
      {740, {-5, 0, 0, -3, 700}, {-5, 40, 1, 1}},
      {740, {1.5, 2.25, 0.5, 10.75, 739.5}, {1.5, 2.75, 1, 10.75}},
  };
  ModuleRig rig;
  for (const auto& c : cases) {
    rig.views->set_main_window(shell::MainWindowMetrics{1.25, 1600, 1000, 1600, 1050, {0, 0, 1280, c.main_height}});
    EXPECT_EQ(module_placement(*rig.views, c.bounds), c.placed) << c.main_height << " " << c.bounds.viewportHeight;
  }
  // Without window metrics there is no height to compare, so the bounds are used unshifted even
  // though a viewport height is given.
  rig.views->set_main_window(std::nullopt);
  EXPECT_EQ(module_placement(*rig.views, {240, 56, 800, 600, 700}), (shell::ViewRect{240, 56, 800, 600}));
}

// The first module made gets its page at once; the second finds no session and another module's
// view already there, so it starts on about:blank. Order matters here: with the inbox made first,
// the calendar would be the one held back.
TEST(ModuleViews, first_load_waits_while_another_module_signs_in) {
  ModuleRig rig;
  test::LogCapture logs;
  ASSERT_TRUE(create_module_webview(*rig.env, Module::calendar, kViewArea).ok());
  ASSERT_TRUE(create_module_webview(*rig.env, Module::inbox, kViewArea).ok());
  EXPECT_EQ(rig.views->view(view_of(Module::inbox))->url, "about:blank");
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|vantiro Inbox waits for the first sign-in"));

  // The calendar's ready signal brings a session: the inbox loads its page at the next look.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  rig.views->change_title(view_of(Module::calendar), "vantiro-desktop:ready");
  EXPECT_TRUE(rig.state.web_session.load());
  rig.advance(200ms);
  // The navigation comes from the waiting task, not from this thread, so it can land a little
  // after the advance.
  ASSERT_TRUE(settles([&] { return rig.views->view(view_of(Module::inbox))->url == *module_base_url(Module::inbox); }));

  // With a session every module is made with its page at once.
  ASSERT_TRUE(create_module_webview(*rig.env, Module::chat, kViewArea).ok());
  EXPECT_EQ(rig.views->view(view_of(Module::chat))->url, *module_base_url(Module::chat));
}

// The deadline is approached in two steps: 19.8 s leaves the view blank, and the last 200 ms make
// it 20 s and load the page although no session ever came.
TEST(ModuleViews, first_load_goes_ahead_after_20_seconds_without_a_session) {
  ModuleRig rig;
  ASSERT_TRUE(create_module_webview(*rig.env, Module::calendar, kViewArea).ok());
  ASSERT_TRUE(create_module_webview(*rig.env, Module::chat, kViewArea).ok());
  ASSERT_EQ(rig.views->view(view_of(Module::chat))->url, "about:blank");
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  rig.advance(19800ms);
  // Both being asleep again means that the look at 19.8 s is over, so the blank address checked
  // next is its result and not just a task that has yet to wake.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  EXPECT_EQ(rig.views->view(view_of(Module::chat))->url, "about:blank");
  rig.advance(200ms);
  ASSERT_TRUE(settles([&] { return rig.views->view(view_of(Module::chat))->url == *module_base_url(Module::chat); }));

  // A view closed while it waited is left alone.
  ModuleRig closed;
  ASSERT_TRUE(create_module_webview(*closed.env, Module::calendar, kViewArea).ok());
  ASSERT_TRUE(create_module_webview(*closed.env, Module::time, kViewArea).ok());
  // Closed while its wait is still pending, so the wait runs out with no view left to navigate.
  ASSERT_TRUE(closed.views->close(view_of(Module::time)).ok());
  ASSERT_TRUE(closed.clock.wait_for_sleepers(2));
  closed.advance(20s);
  // The wait for the closed view has to end first; counting navigations while it still slept would
  // give zero whatever it did afterwards.
  ASSERT_TRUE(settles([&] { return closed.clock.sleepers() <= 1; }));
  EXPECT_EQ(closed.views->count("navigate module-time " + *module_base_url(Module::time)), 0u);
}

// The stored address replaces the module's base address for one creation and is removed from the
// map as it is used. Making the view again after closing it therefore goes back to the base
// address.
TEST(ModuleViews, pending_page_is_used_once) {
  ModuleRig rig;
  rig.state.pending_pages.write([](auto& pages) { pages[Module::inbox] = "https://example.test/conversations/9"; });
  ASSERT_TRUE(create_module_webview(*rig.env, Module::inbox, kViewArea).ok());
  EXPECT_EQ(rig.views->view(view_of(Module::inbox))->url, "https://example.test/conversations/9");
  EXPECT_TRUE(rig.state.pending_pages.get().empty());
  ASSERT_TRUE(rig.views->close(view_of(Module::inbox)).ok());
  ASSERT_TRUE(create_module_webview(*rig.env, Module::inbox, kViewArea).ok());
  EXPECT_EQ(rig.views->view(view_of(Module::inbox))->url, *module_base_url(Module::inbox));
}

// A refusal by the window layer is prefixed with the module's display name, while a missing main
// window has one fixed text that names no module.
TEST(ModuleViews, creation_failures_name_the_module) {
  ModuleRig rig;
  rig.views->fail_with("add", "label taken");
  auto made = create_module_webview(*rig.env, Module::chat, kViewArea);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error_text(), "Could not open Team Chat: label taken");
  rig.views->set_main_window(std::nullopt);
  made = create_module_webview(*rig.env, Module::chat, kViewArea);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error_text(), "Main window is not available");

  // A rig built with false gives the same answer as one whose main window has gone away.
  ModuleRig headless(false);
  made = create_module_webview(*headless.env, Module::chat, kViewArea);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error_text(), "Main window is not available");
}

// The address alone decides. The web app's own page gets the theme but stays hidden, as it has to
// signal ready itself. The login host marks the module as waiting. On the API host the path
// matters too: /oauth2/callback counts as a proxy failure, whereas /v4/other is treated like a
// page of a foreign host and shown at once. A blank page leads to nothing, not even a log line.
TEST(ModuleViews, finished_loads_are_decided_by_the_views_own_address) {
  const std::string app = "https://" + web_app_host();
  const std::string login = "https://" + login_host();
  const std::string api = "https://" + app_api_host();
  struct Case {
    std::string uri;
    bool theme;      // the theme script runs
    bool shown;      // the visible module is shown at once
    bool waiting;    // it waits for a sign-in
    bool proxy;      // it counts as a proxy failure
  };
  const std::vector<Case> cases = {
      {"about:blank", false, false, false, false},
      {app + "/calendar?shell=desktop", true, false, false, false},
      {login + "/realms/vantiro/protocol/openid-connect/auth", true, false, true, false},
      {api + "/oauth2/callback?code=1", true, false, false, true},
      {api + "/v4/other", true, true, false, false},
      {"https://meet.example.test/room", true, true, false, false},
      {"data:text/html,hi", true, true, false, false},
  };
  for (const auto& c : cases) {
    ModuleRig rig;
    rig.state.auto_sign_in_attempted.store(true);  // no re-sign-in task
    ASSERT_TRUE(create_module_webview(*rig.env, Module::calendar, kViewArea).ok());
    // A finished load shows a view only if its module is the visible one, so without this line the
    // shown column could not tell the cases apart.
    rig.state.visible.set(Module::calendar);
    // Capturing starts after the view is made, so lines logged by its creation cannot upset the
    // check that about:blank logs nothing.
    test::LogCapture logs;
    rig.views->finish_load(view_of(Module::calendar), c.uri);
    auto view = rig.views->view(view_of(Module::calendar));
    EXPECT_EQ(!view->scripts_run.empty(), c.theme) << c.uri;
    if (c.theme) {
      // The argument is the current theme, false for light, and the guard in front makes the
      // script harmless on a page that has not defined the function.
      EXPECT_EQ(view->scripts_run[0], "window.__vantiroSetTheme && window.__vantiroSetTheme(false);");
    }
    EXPECT_EQ(view->visible, c.shown) << c.uri;
    EXPECT_EQ(rig.ready(Module::calendar), c.shown) << c.uri;
    EXPECT_EQ(rig.waiting(Module::calendar), c.waiting) << c.uri;
    EXPECT_EQ(rig.state.proxy_failures.get().count(Module::calendar) > 0, c.proxy) << c.uri;
    EXPECT_EQ(logs.lines().empty(), c.uri == "about:blank") << c.uri;
  }
}

// Stand-ins of the three hosts on one loopback address differ by port only, and are told apart.
TEST(ModuleViews, finished_loads_tell_hosts_apart_by_their_port_too) {
  // The base addresses are read from the environment, so they have to be set before the rigs below
  // are built and stay set while the cases run.
  test::ScopedEnv web("VANTIRO_WEB_BASE_URL", "http://127.0.0.1:5101");
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", "http://127.0.0.1:5102");
  test::ScopedEnv api("VANTIRO_API_BASE_URL", "http://127.0.0.1:5103");
  struct Case {
    std::string uri;
    bool shown;
    bool waiting;
    bool proxy;
  };
  // Port 5104 belongs to none of the three and is shown as a foreign page. The last case has the
  // web app's address and port but https in place of http, and is foreign too: the scheme is
  // compared as well.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5101/calendar?shell=desktop", false, false, false},
      {"http://127.0.0.1:5102/realms/vantiro/protocol/openid-connect/auth", false, true, false},
      {"http://127.0.0.1:5103/oauth2/authorize", false, false, true},
      {"http://127.0.0.1:5104/calendar", true, false, false},
      {"https://127.0.0.1:5101/calendar", true, false, false},
  };
  for (const auto& c : cases) {
    ModuleRig rig;
    rig.state.auto_sign_in_attempted.store(true);
    rig.state.visible.set(Module::calendar);
    ASSERT_TRUE(create_module_webview(*rig.env, Module::calendar, kViewArea).ok());
    rig.views->finish_load(view_of(Module::calendar), c.uri);
    EXPECT_EQ(rig.views->view(view_of(Module::calendar))->visible, c.shown) << c.uri;
    EXPECT_EQ(rig.waiting(Module::calendar), c.waiting) << c.uri;
    EXPECT_EQ(rig.state.proxy_failures.get().count(Module::calendar) > 0, c.proxy) << c.uri;
  }
}

TEST(ModuleViews, title_signals_and_the_chat_count) {
  ModuleRig rig;
  // With a session already there, neither view is held on about:blank; both start on their own
  // pages, which the title checks depend on.
  rig.state.web_session.store(true);
  for (Module m : {Module::inbox, Module::chat}) ASSERT_TRUE(create_module_webview(*rig.env, m, kViewArea).ok());

  struct Case {
    Module module;
    std::string title;
    std::uint32_t chat;
    // A running total shows the silent titles as well: "(5) Team Chat" raises it to 1, its repeat
    // adds nothing, and "Team Chat" makes the count 0 and the total 2. The inbox titles change
    // neither number, and a number behind the signal prefix is not read as a count.
    int badge_events;  // in total so far
  };
  const std::vector<Case> counts = {
      {Module::chat, "(5) Team Chat", 5, 1},  {Module::chat, "(5) Team Chat", 5, 1},
      {Module::chat, "Team Chat", 0, 2},      {Module::inbox, "(3) Inbox", 0, 2},
      {Module::inbox, "Inbox", 0, 2},         {Module::chat, "vantiro-desktop:(4)", 0, 2},
  };
  for (const auto& c : counts) {
    rig.views->change_title(view_of(c.module), c.title);
    EXPECT_EQ(rig.state.badge_snapshot().chat, c.chat) << c.title;
    EXPECT_EQ(rig.badge_events.load(), c.badge_events) << c.title;
  }
  // A page of another host in the chat view sets no count.
  const std::string chat_home = rig.views->view(view_of(Module::chat))->url;
  // Finishing a load moves the view to that address, and the title is judged by where the view is
  // at that moment. The home page is loaded again afterwards so that the later signals from this
  // view are heard.
  ASSERT_TRUE(rig.views->finish_load(view_of(Module::chat), "https://elsewhere.example/(9)"));
  rig.views->change_title(view_of(Module::chat), "(9) Team Chat");
  EXPECT_EQ(rig.state.badge_snapshot().chat, 0u);
  EXPECT_EQ(rig.badge_events.load(), 2);
  ASSERT_TRUE(rig.views->finish_load(view_of(Module::chat), chat_home));

  // Cleared so that the ready signal further down can be seen to set it.
  rig.state.web_session.store(false);
  // Signals are matched whole and by case: a longer word, an empty one and a capital letter all do
  // nothing.
  for (const std::string ignored : {"vantiro-desktop:readyx", "vantiro-desktop:", "vantiro-desktop:Ready"})
    rig.views->change_title(view_of(Module::inbox), ignored);
  EXPECT_FALSE(rig.ready(Module::inbox));
  EXPECT_FALSE(rig.state.web_session.load());
  EXPECT_TRUE(rig.drained().empty());

  rig.views->change_title(view_of(Module::chat), "vantiro-desktop:bridge");
  // The bridge signal has the queue of the sending module drained, and of no other; the check
  // before it showed that the ignored titles drained nothing.
  EXPECT_EQ(rig.drained(), std::vector<Module>{Module::chat});

  // Ready while another module is shown: ready, not shown; the session and the sign-in prompt
  // follow from it.
  rig.state.visible.set(Module::chat);
  ASSERT_TRUE(rig.state.set_needs_web_login());
  // Taken after the prompt was set, so the single event counted below belongs to the ready signal
  // clearing it.
  const int before = rig.badge_events.load();
  rig.views->change_title(view_of(Module::inbox), "vantiro-desktop:ready");
  EXPECT_TRUE(rig.ready(Module::inbox));
  EXPECT_FALSE(rig.views->view(view_of(Module::inbox))->visible);
  EXPECT_TRUE(rig.state.web_session.load());
  EXPECT_FALSE(rig.state.badge_snapshot().needsWebLogin);
  EXPECT_EQ(rig.badge_events.load(), before + 1);

  rig.views->change_title(view_of(Module::inbox), "vantiro-desktop:unavailable");
  // An explicit false, which is not the same as the unset value that the chat keeps at the end of
  // this test.
  EXPECT_EQ(rig.state.badge_snapshot().inboxAvailable, TriState(false));
  // The view is closed in the background after the title has been handled, so its end has to be
  // awaited.
  ASSERT_TRUE(settles([&] { return !rig.views->exists(view_of(Module::inbox)); }));

  // A page on another host gets no say through its title.
  rig.views->finish_load(view_of(Module::chat), "https://elsewhere.example/chat");
  rig.views->change_title(view_of(Module::chat), "vantiro-desktop:unavailable");
  EXPECT_EQ(rig.state.badge_snapshot().chatAvailable, TriState());
  EXPECT_TRUE(rig.views->exists(view_of(Module::chat)));
}

TEST(ModuleViews, new_windows_go_to_the_system_for_the_link_schemes_only) {
  ModuleRig rig;
  ASSERT_TRUE(create_module_webview(*rig.env, Module::calendar, kViewArea).ok());
  test::LogCapture logs;
  for (const std::string url : {"https://meet.example.test/j/1", "HTTP://example.test/", "mailto:a@example.test",
                                "tel:+4930123", "file:///etc/passwd", "javascript:alert(1)", "vantiro-desktop://x"})
    rig.views->request_window(view_of(Module::calendar), url);
  ASSERT_TRUE(settles([&] { return rig.opened().size() == 4; }));
  auto opened = rig.opened();
  // The links are opened in the background and may arrive in any order, so they are sorted before
  // the comparison; capitals sort before small letters.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"HTTP://example.test/", "https://meet.example.test/j/1",
                                              "mailto:a@example.test", "tel:+4930123"}));
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Blocked opening a file link from a vantiro module"));
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Blocked opening a javascript link from a vantiro module"));
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Blocked opening a vantiro-desktop link from a vantiro module"));
  // No request made a view of its own, whether it was passed on or blocked.
  EXPECT_EQ(rig.views->labels(), std::vector<std::string>{"module-calendar"});

  // A failed opening has no caller to answer to, so the log line is where it shows up.
  rig.open_result = fail("Failed to open URL: no opener");
  rig.views->request_window(view_of(Module::calendar), "https://example.test/x");
  ASSERT_TRUE(settles([&] { return logs.has("app_lib::vantiro::modules|Could not open link from vantiro module: Failed to open URL: no opener"); }));
}

}  // namespace
}  // namespace vl::modules
