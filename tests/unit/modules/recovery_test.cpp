// Signing the module pages in again after they reach a sign-in page, and signing them out.
#include "modules/recovery.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "module_rig.hpp"
#include "modules/views.hpp"
#include "support/log_capture.hpp"

namespace vl::modules {
namespace {

using test::ModuleRig;
using test::settles;
using namespace std::chrono_literals;

const Bounds kRecoveryArea{0, 56, 800, 600, 0};

std::string login_page() { return "https://" + login_host() + "/realms/vantiro/protocol/openid-connect/auth"; }
std::string start_navigation(Module m) { return "navigate " + std::string(view_label(m)) + " " + *module_base_url(m); }

// A module view with its handlers but without the readiness watchdog of a created one, so that
// only the recovery's own tasks run.
void add_view(ModuleRig& rig, Module m) {
  shell::ModuleViewOptions options;
  options.label = std::string(view_label(m));
  options.url = *module_base_url(m);
  ASSERT_TRUE(rig.views->add(options, module_view_handlers(rig.env, m)).ok());
}

// Holds the desktop sign-in until released, so that a test sees it running.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
};

TEST(ModuleRecovery, login_pages_start_one_automatic_sign_in_and_reload_the_waiting_one_by_one) {
  ModuleRig rig;
  Gate gate;
  rig.refresh_gate = [&gate] { gate.pass(); };
  rig.refresh_answer = true;
  rig.state.web_session.store(true);
  for (Module m : {Module::calendar, Module::inbox, Module::chat}) add_view(rig, m);
  rig.state.visible.set(Module::inbox);
  for (Module m : {Module::calendar, Module::inbox, Module::chat}) rig.views->finish_load(view_label(m), login_page());
  for (Module m : {Module::calendar, Module::inbox, Module::chat}) EXPECT_TRUE(rig.waiting(m));
  EXPECT_FALSE(rig.state.web_session.load());
  EXPECT_TRUE(rig.state.auto_sign_in_running.load());

  test::LogCapture logs;
  gate.release();
  ASSERT_TRUE(settles([&] { return rig.views->count(start_navigation(Module::calendar)) == 1; }));
  EXPECT_EQ(rig.refreshes.load(), 1);
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Signed the vantiro pages in again from the desktop sign-in"));
  EXPECT_TRUE(rig.state.auto_sign_in_attempted.load());
  EXPECT_FALSE(rig.state.auto_sign_in_running.load());
  EXPECT_TRUE(rig.state.waiting_for_login.get().empty());
  for (Module m : {Module::calendar, Module::inbox, Module::chat})
    EXPECT_EQ(rig.views->count("hide " + std::string(view_label(m))), 1u);

  // Without a session the inbox follows after 10 s (the calendar's reload has its watchdog too).
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  rig.advance(9800ms);
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  EXPECT_EQ(rig.views->count(start_navigation(Module::inbox)), 0u);
  rig.advance(200ms);
  ASSERT_TRUE(settles([&] { return rig.views->count(start_navigation(Module::inbox)) == 1; }));
  // The chat follows as soon as a reloaded page signals ready.
  EXPECT_EQ(rig.views->count(start_navigation(Module::chat)), 0u);
  rig.views->change_title("module-inbox", "vantiro-desktop:ready");
  ASSERT_TRUE(rig.clock.wait_for_sleepers(3));
  rig.advance(200ms);
  ASSERT_TRUE(settles([&] { return rig.views->count(start_navigation(Module::chat)) == 1; }));
}

TEST(ModuleRecovery, a_failed_automatic_sign_in_asks_for_the_web_sign_in_once) {
  ModuleRig rig;
  rig.state.web_session.store(true);
  for (Module m : {Module::calendar, Module::inbox}) add_view(rig, m);
  rig.views->finish_load("module-calendar", login_page());
  ASSERT_TRUE(settles([&] { return rig.state.badge_snapshot().needsWebLogin; }));
  EXPECT_EQ(rig.badge_events.load(), 1);
  EXPECT_TRUE(rig.state.auto_sign_in_attempted.load());
  rig.views->finish_load("module-inbox", login_page());
  EXPECT_EQ(rig.refreshes.load(), 1);
  EXPECT_EQ(rig.badge_events.load(), 1);  // already set
  EXPECT_TRUE(rig.waiting(Module::inbox));
}

TEST(ModuleRecovery, ready_module_reloads_the_others_that_wait_at_once) {
  ModuleRig rig;
  rig.state.web_session.store(true);
  for (Module m : kModules) add_view(rig, m);
  rig.state.waiting_for_login.set({Module::inbox, Module::chat, Module::time});
  rig.state.ready.set({Module::chat, Module::time});
  rig.state.visible.set(Module::chat);
  ASSERT_TRUE(rig.views->show("module-chat").ok());
  ASSERT_TRUE(rig.views->close("module-time").ok());
  test::LogCapture logs;
  rig.views->change_title("module-inbox", "vantiro-desktop:ready");
  EXPECT_TRUE(rig.state.waiting_for_login.get().empty());
  EXPECT_EQ(rig.views->count(start_navigation(Module::chat)), 1u);
  EXPECT_FALSE(rig.views->view("module-chat")->visible);
  EXPECT_FALSE(rig.ready(Module::chat));
  EXPECT_TRUE(rig.ready(Module::time));  // its view is gone: skipped
  EXPECT_EQ(rig.views->count(start_navigation(Module::inbox)), 0u);
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Retrying vantiro Team Chat now that a session exists"));
  EXPECT_FALSE(logs.has("app_lib::vantiro::modules|Retrying vantiro Time now that a session exists"));
  rig.views->change_title("module-chat", "vantiro-desktop:ready");
  EXPECT_TRUE(rig.views->view("module-chat")->visible);
}

TEST(ModuleRecovery, proxy_failures_retry_twice_with_growing_delays_then_show_the_page) {
  struct Case {
    Module module;
    std::vector<std::chrono::milliseconds> delays;
  };
  const std::vector<Case> cases = {
      {Module::calendar, {500ms, 1000ms}},
      {Module::inbox, {2000ms, 2500ms}},
      {Module::time, {5000ms, 5500ms}},
  };
  const std::string proxy = "https://" + app_api_host() + "/oauth2/authorize";
  for (const auto& c : cases) {
    ModuleRig rig;
    rig.state.web_session.store(true);
    rig.state.visible.set(c.module);
    add_view(rig, c.module);
    const std::string label(view_label(c.module));
    const std::string name(display_name(c.module));
    test::LogCapture logs;
    for (std::uint32_t n = 1; n <= 2; ++n) {
      rig.views->finish_load(label, proxy);
      EXPECT_TRUE(logs.has(fmt::format("app_lib::vantiro::modules|vantiro {} login failed at the proxy; retrying ({})", name, n)));
      ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
      rig.advance(c.delays[n - 1] - 1ms);
      ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
      EXPECT_EQ(rig.views->count(start_navigation(c.module)), n - 1) << name;
      rig.advance(1ms);
      ASSERT_TRUE(settles([&] { return rig.views->count(start_navigation(c.module)) == n; })) << name;
    }
    EXPECT_FALSE(rig.views->view(label)->visible);
    rig.views->finish_load(label, proxy);
    EXPECT_TRUE(logs.has(fmt::format("app_lib::vantiro::modules|vantiro {} login kept failing; showing the error", name)));
    EXPECT_TRUE(rig.views->view(label)->visible);
    // Sign-out forgets the failures: two retries again.
    sign_out_modules(*rig.env);
    EXPECT_TRUE(rig.state.proxy_failures.get().empty());
  }
}

TEST(ModuleRecovery, proxy_retries_of_later_modules_wait_for_a_session) {
  ModuleRig rig;
  add_view(rig, Module::chat);
  rig.views->finish_load("module-chat", "https://" + app_api_host() + "/oauth2/authorize");
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  rig.advance(3500ms);
  // Now in the wait for a session: 10 s at most.
  for (int i = 0; i < 49; ++i) {
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
    rig.advance(200ms);
  }
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  EXPECT_EQ(rig.views->count(start_navigation(Module::chat)), 0u);
  rig.state.web_session.store(true);
  rig.advance(200ms);
  ASSERT_TRUE(settles([&] { return rig.views->count(start_navigation(Module::chat)) == 1; }));
}

TEST(ModuleRecovery, reload_with_nobody_waiting_only_clears_the_sign_in_prompt) {
  ModuleRig rig;
  rig.state.web_session.store(true);
  reload_waiting_modules(*rig.env);
  EXPECT_EQ(rig.badge_events.load(), 0);
  ASSERT_TRUE(rig.state.set_needs_web_login());
  reload_waiting_modules(*rig.env);
  EXPECT_EQ(rig.badge_events.load(), 1);
  EXPECT_FALSE(rig.state.badge_snapshot().needsWebLogin);
  EXPECT_TRUE(rig.state.web_session.load());
}

TEST(ModuleRecovery, sign_out_closes_the_views_clears_the_session_once_and_resets_the_state) {
  ModuleRig rig;
  rig.state.web_session.store(true);
  for (Module m : {Module::inbox, Module::time}) ASSERT_TRUE(create_module_webview(*rig.env, m, kRecoveryArea).ok());
  rig.state.dark_mode.store(true);
  rig.state.visible.set(Module::inbox);
  rig.state.ready.set({Module::inbox});
  rig.state.waiting_for_login.set({Module::time});
  rig.state.pending_pages.set({{Module::chat, "https://x.test/team-chat"}});
  rig.state.badges.write([](BadgeRecord& b) {
    b.inbox = 3;
    b.chatAvailable = true;
    b.needsWebLogin = true;
  });
  rig.state.apps_reported.store(true);
  rig.state.auto_sign_in_attempted.store(true);
  sign_out_modules(*rig.env);
  EXPECT_TRUE(rig.views->labels().empty());
  EXPECT_EQ(rig.views->clears(), 1);
  EXPECT_EQ(rig.badge_events.load(), 1);
  EXPECT_EQ(rig.state.badge_snapshot(), BadgeRecord{});
  EXPECT_FALSE(rig.state.web_session.load());
  EXPECT_FALSE(rig.state.auto_sign_in_attempted.load());
  EXPECT_FALSE(rig.state.apps_reported.load());
  EXPECT_TRUE(rig.state.ready.get().empty());
  EXPECT_TRUE(rig.state.waiting_for_login.get().empty());
  EXPECT_FALSE(rig.state.visible.get());
  EXPECT_TRUE(rig.state.dark_mode.load());
  EXPECT_EQ(rig.state.pending_pages.get().size(), 1u);

  // No views: the session is cleared through the main window's profile, each time.
  sign_out_modules(*rig.env);
  sign_out_modules(*rig.env);
  EXPECT_EQ(rig.views->clears(), 3);
  EXPECT_EQ(rig.badge_events.load(), 3);

  // A failed clearing through a module view is tried again through the main one; its failure is logged.
  ASSERT_TRUE(create_module_webview(*rig.env, Module::calendar, kRecoveryArea).ok());
  rig.views->fail_with("clear", "profile busy");
  test::LogCapture logs;
  sign_out_modules(*rig.env);
  EXPECT_EQ(rig.views->count("clear"), 5u);
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Could not clear vantiro web session: profile busy"));
  EXPECT_TRUE(rig.views->labels().empty());

  ModuleRig headless(false);
  sign_out_modules(*headless.env);
  EXPECT_EQ(headless.badge_events.load(), 1);
}

}  // namespace
}  // namespace vl::modules
