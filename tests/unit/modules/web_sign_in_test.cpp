// The web sign-in command's road through its three ways, as each way answers.
#include "modules/web_sign_in.hpp"

#include <gtest/gtest.h>

#include "module_rig.hpp"
#include "support/log_capture.hpp"

namespace vl::modules {
namespace {

using test::ModuleRig;

// How each step answers, and which steps ran.
struct Road {
  bool desktop = false;
  // "unavailable" is not a failure: it is a successful answer with no tokens in it, which sends
  // the command on to the login window. "error" ends the sign-in.
  enum class Browser { error, unavailable, tokens, tokens_with_refresh } browser = Browser::tokens;
  Status save = ok();
  enum class HandOff { taken, not_taken, error } hand_off = HandOff::taken;
  Status window = ok();

  // Steps are recorded in the order they run, with the token they were given, so a wrong token
  // shows up as readily as a wrong order.
  std::vector<std::string> ran;

  // The steps keep a pointer to this Road, so it has to stay alive and in place while they are
  // used. A copy made afterwards would not see what they record.
  WebSignInSteps steps() {
    WebSignInSteps s;
    s.refresh_desktop_session = [this] {
      ran.push_back("desktop");
      return desktop;
    };
    s.sign_in_with_browser = [this]() -> Result<std::optional<vantiro::TokenResponse>> {
      ran.push_back("browser");
      switch (browser) {
        case Browser::error:
          return fail("Timed out waiting for the sign-in in the browser");
        case Browser::unavailable:
          return std::optional<vantiro::TokenResponse>();
        case Browser::tokens:
          return std::optional<vantiro::TokenResponse>(vantiro::TokenResponse{"access", std::nullopt});
        case Browser::tokens_with_refresh:
          return std::optional<vantiro::TokenResponse>(vantiro::TokenResponse{"access", "refresh"});
      }
      // Every enumerator returns above; this line only gives the function a result on the path
      // after the switch.
      return fail("unreachable");
    };
    s.save_desktop_refresh_token = [this](const std::string& token) {
      ran.push_back("save " + token);
      return save;
    };
    s.hand_off_web_login = [this](const std::string& token) -> Result<bool> {
      ran.push_back("hand-off " + token);
      if (hand_off == HandOff::error) return fail("HTTP 500 Internal Server Error");
      // The answer is true when the web pages did not take the sign-in, that is, when the login
      // window is still needed.
      return hand_off == HandOff::not_taken;
    };
    s.sign_in_with_window = [this] {
      ran.push_back("window");
      return window;
    };
    return s;
  }
};

// A stored desktop sign-in ends the road at once; otherwise the browser is tried. A refresh token
// is saved before the access token is handed off, and a failed save stops there, so the web pages
// are never given that sign-in. A hand-off that fails or is not taken is only logged, and the
// login window then decides the result: in the "hand-off failed" case the error returned is the
// window's "Sign-in was cancelled", not the HTTP 500.
TEST(ModuleWebSignIn, tries_desktop_browser_and_window_in_turn) {
  using B = Road::Browser;
  using H = Road::HandOff;
  struct Case {
    std::string name;
    Road road;
    std::vector<std::string> ran;
    std::string error;  // empty: signed in
    std::string logged;
  };
  auto road = [](bool desktop, B browser, Status save, H hand_off, Status window) {
    Road r;
    r.desktop = desktop;
    r.browser = browser;
    r.save = std::move(save);
    r.hand_off = hand_off;
    r.window = std::move(window);
    return r;
  };
  const std::vector<Case> cases = {
      {"stored desktop sign-in", road(true, B::tokens, ok(), H::taken, ok()), {"desktop"}, "", ""},
      {"realm without browser sign-in", road(false, B::unavailable, ok(), H::taken, ok()),
       {"desktop", "browser", "window"}, "", ""},
      {"browser without refresh token", road(false, B::tokens, ok(), H::taken, ok()),
       {"desktop", "browser", "hand-off access"}, "", ""},
      {"browser with refresh token", road(false, B::tokens_with_refresh, ok(), H::taken, ok()),
       {"desktop", "browser", "save refresh", "hand-off access"}, "", ""},
      {"refresh token not stored", road(false, B::tokens_with_refresh, fail("The keyring is locked"), H::taken, ok()),
       {"desktop", "browser", "save refresh"}, "The keyring is locked", ""},
      {"hand-off not taken", road(false, B::tokens, ok(), H::not_taken, ok()),
       {"desktop", "browser", "hand-off access", "window"}, "",
       "app_lib::vantiro::sign_in|The web pages could not take the browser sign-in; using the login window"},
      {"hand-off failed", road(false, B::tokens, ok(), H::error, fail("Sign-in was cancelled")),
       {"desktop", "browser", "hand-off access", "window"}, "Sign-in was cancelled",
       "app_lib::vantiro::sign_in|Could not hand the browser sign-in to the web pages: HTTP 500 Internal Server Error"},
      {"browser timed out", road(false, B::error, ok(), H::taken, ok()), {"desktop", "browser"},
       "Timed out waiting for the sign-in in the browser", ""},
  };
  // Taken by value because the steps write into the Road they were made from, and the table is
  // const. The copy lives for the whole round, so the pointers in the steps stay valid.
  for (auto c : cases) {
    ModuleRig rig;
    // Both marks of an unfinished sign-in are set up front, so that success can be seen to remove
    // them and failure to leave them.
    rig.state.waiting_for_login.set({Module::calendar});
    ASSERT_TRUE(rig.state.set_needs_web_login());
    test::LogCapture logs;
    Status done = vantiro_web_sign_in(*rig.env, c.road.steps());
    // Comparing the whole list also proves that no later step ran once the outcome was settled.
    EXPECT_EQ(c.road.ran, c.ran) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(done.ok()) << c.name << ": " << done.error_text();
      EXPECT_FALSE(rig.state.badge_snapshot().needsWebLogin) << c.name;
      EXPECT_TRUE(rig.state.waiting_for_login.get().empty()) << c.name;
    } else {
      ASSERT_FALSE(done.ok()) << c.name;
      EXPECT_EQ(done.error_text(), c.error) << c.name;
      // Nothing is reloaded and the prompt stays.
      EXPECT_TRUE(rig.state.badge_snapshot().needsWebLogin) << c.name;
      EXPECT_TRUE(rig.waiting(Module::calendar)) << c.name;
    }
    // An empty text means that the case makes no claim about the log, not that the log must be
    // empty.
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.has(c.logged)) << c.name << "\n" << logs.text();
    }
  }
}

// The stored desktop sign-in succeeds, so one step is enough. The single badge event is the prompt
// being cleared, and a web session that is already there survives because no module has to be
// reloaded.
TEST(ModuleWebSignIn, with_nobody_waiting_only_clears_the_prompt) {
  ModuleRig rig;
  ASSERT_TRUE(rig.state.set_needs_web_login());
  rig.state.web_session.store(true);
  Road road;
  road.desktop = true;
  ASSERT_TRUE(vantiro_web_sign_in(*rig.env, road.steps()).ok());
  EXPECT_FALSE(rig.state.badge_snapshot().needsWebLogin);
  EXPECT_EQ(rig.badge_events.load(), 1);
  EXPECT_TRUE(rig.state.web_session.load());
}

}  // namespace
}  // namespace vl::modules
