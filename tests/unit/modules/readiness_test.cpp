// When a module page is shown, the watchdog of pages that never say they are ready, and the
// modules a workspace does not offer.
#include "modules/readiness.hpp"

#include <gtest/gtest.h>

#include "module_rig.hpp"
#include "modules/views.hpp"
#include "support/log_capture.hpp"

namespace vl::modules {
namespace {

using test::ModuleRig;
using test::settles;
using namespace std::chrono_literals;

const Bounds kReadinessArea{0, 56, 800, 600, 0};

TEST(ModuleReadiness, ready_shows_only_the_visible_module) {
  ModuleRig rig;
  rig.state.web_session.store(true);
  ASSERT_TRUE(create_module_webview(*rig.env, Module::inbox, kReadinessArea).ok());
  mark_module_ready(*rig.env, Module::inbox);
  EXPECT_TRUE(rig.ready(Module::inbox));
  EXPECT_FALSE(rig.views->view("module-inbox")->visible);
  rig.state.visible.set(Module::inbox);
  mark_module_ready(*rig.env, Module::inbox);
  EXPECT_TRUE(rig.views->view("module-inbox")->visible);
  EXPECT_TRUE(rig.views->view("module-inbox")->focused);
  // A module without a view is only recorded.
  rig.state.visible.set(Module::time);
  mark_module_ready(*rig.env, Module::time);
  EXPECT_TRUE(rig.ready(Module::time));
}

TEST(ModuleReadiness, geometry_is_logged_for_diagnosis_at_debug_level) {
  ModuleRig rig;
  rig.state.web_session.store(true);
  ASSERT_TRUE(create_module_webview(*rig.env, Module::chat, kReadinessArea).ok());
  rig.state.visible.set(Module::chat);
  test::LogCapture logs("debug");
  mark_module_ready(*rig.env, Module::chat);
  ASSERT_TRUE(rig.views->answer_script("module-chat", "[800,600]"));
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|module viewport (css px): [800,600]")) << logs.text();
  EXPECT_NE(logs.text().find("module geometry: window outer 1280x840 inner 1280x800 (scale 1)"), std::string::npos)
      << logs.text();
}

TEST(ModuleReadiness, home_page_of_the_web_application_means_unavailable) {
  struct Case {
    std::string host;
    std::string path;
    bool unavailable;
  };
  const std::string app = web_app_host();
  const std::vector<Case> cases = {
      {app, "/home/", true},     {app, "/", true},           {app, "", true},          {app, "/dashboard", true},
      {app, "//", true},         {app, "/homepage", false},  {app, "/calendar", false}, {"evil.example", "/", false},
      {login_host(), "/", false},
  };
  for (const auto& c : cases) {
    ModuleRig rig;
    check_module_home(*rig.env, Module::time, c.host, c.path);
    EXPECT_EQ(rig.state.badge_snapshot().timeAvailable == TriState(false), c.unavailable) << c.host << c.path;
  }
}

TEST(ModuleReadiness, unavailable_resets_the_modules_badges_and_closes_its_view) {
  struct Case {
    Module module;
    BadgeRecord after;
  };
  BadgeRecord start;
  start.inbox = 4;
  start.chat = 2;
  const std::vector<Case> cases = {
      {Module::inbox, {0, 2, false, {}, {}, {}, false}},
      {Module::chat, {4, 0, {}, false, {}, {}, false}},
      {Module::time, {4, 2, {}, {}, false, {}, false}},
      {Module::calendar, {4, 2, {}, {}, {}, false, false}},
  };
  for (const auto& c : cases) {
    ModuleRig rig;
    rig.state.badges.set(start);
    rig.state.web_session.store(true);
    ASSERT_TRUE(create_module_webview(*rig.env, c.module, kReadinessArea).ok());
    mark_module_ready(*rig.env, c.module);
    test::LogCapture logs;
    mark_module_unavailable(*rig.env, c.module);
    EXPECT_EQ(rig.state.badge_snapshot(), c.after);
    EXPECT_EQ(rig.badge_events.load(), 1);
    EXPECT_FALSE(rig.ready(c.module));
    EXPECT_TRUE(logs.has(fmt::format("app_lib::vantiro::modules|vantiro {} is not available for this workspace",
                                     display_name(c.module))));
    ASSERT_TRUE(settles([&] { return !rig.views->exists(view_label(c.module)); }));
    // Again with nothing to change: no badge event, the (new) view still closes.
    ASSERT_TRUE(create_module_webview(*rig.env, c.module, kReadinessArea).ok());
    mark_module_unavailable(*rig.env, c.module);
    EXPECT_EQ(rig.badge_events.load(), 1);
    ASSERT_TRUE(settles([&] { return !rig.views->exists(view_label(c.module)); }));
  }
}

TEST(ModuleReadiness, watchdog_reloads_once_after_10_s_and_shows_the_page_after_20_s) {
  ModuleRig rig;
  rig.state.web_session.store(true);
  rig.state.visible.set(Module::calendar);
  test::LogCapture logs;
  ASSERT_TRUE(create_module_webview(*rig.env, Module::calendar, kReadinessArea).ok());
  const std::string reload = "navigate module-calendar " + *module_base_url(Module::calendar);
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  rig.advance(9999ms);
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  EXPECT_EQ(rig.views->count(reload), 0u);
  rig.advance(1ms);
  ASSERT_TRUE(settles([&] { return rig.views->count(reload) == 1; }));
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|vantiro Calendar has not rendered; reloading it once"));
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  EXPECT_FALSE(rig.views->view("module-calendar")->visible);
  rig.advance(10s);
  ASSERT_TRUE(settles([&] { return rig.views->view("module-calendar")->visible; }));
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|vantiro Calendar never signalled ready; showing it anyway"));
  EXPECT_EQ(rig.views->count(reload), 1u);
}

TEST(ModuleReadiness, watchdog_ends_quietly_when_the_page_is_ready_waits_for_a_sign_in_or_is_gone) {
  for (const std::string how : {"ready", "waiting", "closed"}) {
    ModuleRig rig;
    rig.state.web_session.store(true);
    ASSERT_TRUE(create_module_webview(*rig.env, Module::inbox, kReadinessArea).ok());
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
    if (how == "ready") rig.state.ready.write([](auto& s) { s.insert(Module::inbox); });
    if (how == "waiting") rig.state.waiting_for_login.write([](auto& s) { s.insert(Module::inbox); });
    if (how == "closed") {
      ASSERT_TRUE(rig.views->close("module-inbox").ok());
    }
    test::LogCapture logs;
    rig.advance(10s);
    ASSERT_TRUE(settles([&] { return rig.clock.sleepers() == 0; })) << how;
    EXPECT_TRUE(logs.lines().empty()) << how << ": " << logs.text();
    EXPECT_EQ(rig.views->count("navigate module-inbox " + *module_base_url(Module::inbox)), 0u) << how;
  }
}

TEST(ModuleReadiness, link_schemes_are_read_like_a_parser_reads_them) {
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme("tel:+1"), "tel");
  EXPECT_EQ(url_scheme("a+b-c.d:x"), "a+b-c.d");
  EXPECT_EQ(url_scheme("/relative:path"), "");
  EXPECT_EQ(url_scheme("1http://x"), "");
  EXPECT_EQ(url_scheme("no scheme"), "");
}

}  // namespace
}  // namespace vl::modules
