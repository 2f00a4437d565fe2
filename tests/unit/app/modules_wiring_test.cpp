// The embedded modules in the assembly the program runs: the eight commands answer, headless
// and with module views registered as the desktop registers them; the set-up starts the bridge
// loop over those views; disconnect signs the modules out; the exit stops it all.
#include "app/modules_wiring.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "fakes/login_realm.hpp"
#include "fakes/module_views_fake.hpp"
#include "modules/bridge_loop.hpp"
#include "modules/env.hpp"
#include "modules/state.hpp"
#include "support/test_env.hpp"
#include "vantiro/account_commands.hpp"

namespace vl::app {
namespace {

struct AssembledModules {
  test::TempDir dir;
  test::ScopedEnv data{"VANTIRO_DATA_DIR", (dir / "data").string()};
  shell::App app;
  Assembly assembly;
  Status made = assemble(assembly, app);
  ~AssembledModules() { assembly.shutdown(); }

  CommandResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(app, name, std::move(args), "main");
    return (*assembly.commands.find(name)->fn)(context);
  }
};

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const nlohmann::json kModuleArea = {{"x", 240}, {"y", 56}, {"width", 800}, {"height", 600}, {"viewportHeight", 700}};

TEST(ModulesWiring, commands_answer_from_the_state_without_a_display) {
  AssembledModules a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  auto badges = a.call("vantiro_module_badges");
  ASSERT_TRUE(badges.ok());
  EXPECT_EQ(badges->dump(),
            R"({"inbox":0,"chat":0,"inboxAvailable":null,"chatAvailable":null,"timeAvailable":null,"calendarAvailable":null,"needsWebLogin":false})");
  auto theme = a.call("vantiro_module_set_theme", {{"dark", true}});
  ASSERT_TRUE(theme.ok());
  EXPECT_TRUE(a.assembly.modules->state->dark_mode.load());
  const std::vector<std::pair<std::string, nlohmann::json>> driven = {
      {"vantiro_modules_prewarm", nlohmann::json::object()},
      {"vantiro_module_show", {{"module", "calendar"}, {"bounds", kModuleArea}}},
      {"vantiro_module_set_bounds", {{"module", "calendar"}, {"bounds", kModuleArea}}},
      {"vantiro_module_hide_all", nlohmann::json::object()},
      {"vantiro_module_open_path", {{"module", "calendar"}, {"path", "/calendar/week"}}},
      {"vantiro_web_sign_in", nlohmann::json::object()},
  };
  for (const auto& [name, args] : driven) {
    auto answer = a.call(name, args);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error_text(), "Embedded pages need a display") << name;
  }
  // Headless, set-up still starts the loop (the inbox poll keeps the badges); the exit stops it.
  a.assembly.setup.poll_inbox_unread(a.app);
  EXPECT_TRUE(eventually([&] { return a.assembly.modules->loop->passes() >= 1; }));
  EXPECT_FALSE(a.assembly.modules->bridge());
}

TEST(ModulesWiring, registered_views_are_driven_by_the_commands_the_bridge_loop_and_the_sign_out) {
  AssembledModules a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  auto views = std::make_shared<test::ModuleViewsFake>();
  views->set_main_window(shell::MainWindowMetrics{1.0, 1280, 800, 1280, 840, {0, 0, 1280, 740}});
  a.app.manage<shell::ModuleViews>(views);

  auto shown = a.call("vantiro_module_show", {{"module", "calendar"}, {"bounds", kModuleArea}});
  ASSERT_TRUE(shown.ok()) << shown.error_text();
  auto calendar = views->view("module-calendar");
  ASSERT_TRUE(calendar);
  EXPECT_EQ(calendar->rect, (shell::ViewRect{240, 96, 800, 600}));
  // The program's own scripts go in, the page script made for the calendar.
  ASSERT_EQ(calendar->options.scripts.size(), 2u);
  EXPECT_NE(calendar->options.scripts[0].find("__vantiroDesktop"), std::string::npos);
  EXPECT_NE(calendar->options.scripts[1].find("/calendar"), std::string::npos);
  EXPECT_EQ(calendar->options.scripts[1].find("__MODULE_PATH__"), std::string::npos);
  EXPECT_TRUE(a.call("vantiro_module_set_bounds", {{"module", "calendar"}, {"bounds", {1, 2, 3, 4}}}).ok());
  EXPECT_TRUE(a.call("vantiro_module_open_path", {{"module", "inbox"}, {"path", "/conversations/1"}}).ok());
  EXPECT_TRUE(a.call("vantiro_module_hide_all").ok());
  EXPECT_TRUE(a.call("vantiro_modules_prewarm").ok());

  // The set-up makes the bridge over the views and starts the loop, whose first pass drains.
  a.assembly.setup.poll_inbox_unread(a.app);
  ASSERT_TRUE(a.assembly.modules->bridge());
  EXPECT_TRUE(eventually([&] {
    auto v = views->view("module-calendar");
    return v && std::any_of(v->scripts_run.begin(), v->scripts_run.end(),
                            [](const std::string& s) { return s.find("__vantiroDesktop.drain()") != std::string::npos; });
  }));
  // A title signal drains at once through the same bridge.
  const auto drains = views->count("script module-calendar");
  views->change_title("module-calendar", "vantiro-desktop:bridge");
  EXPECT_GT(views->count("script module-calendar"), drains);

  // Disconnect signs the modules out through the hook the wiring filled.
  ASSERT_TRUE(a.assembly.account_commands->sign_out_modules);
  a.assembly.account_commands->sign_out_modules(a.app);
  EXPECT_FALSE(views->exists("module-calendar"));
  EXPECT_GE(views->clears(), 1);

  // The exit stops the loop and the module tasks; nothing runs after it.
  a.assembly.shutdown();
  EXPECT_TRUE(a.assembly.modules->env->tasks.stopping());
}

// The web sign-in goes the program's own road: no stored desktop sign-in, a realm without the
// browser sign-in of the desktop app, and then the login window, which a run without sign-in
// windows cannot open. Its text is the command's; nothing is reloaded.
TEST(ModulesWiring, web_sign_in_walks_the_desktop_session_the_browser_and_the_window) {
  auto realm = test::LoginRealm::start({"--no-loopback"});
  ASSERT_TRUE(realm.ok()) << realm.error_text();
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", (*realm)->origin());
  AssembledModules a;
  ASSERT_TRUE(a.made.ok()) << a.made.error_text();
  a.app.manage<shell::ModuleViews>(std::make_shared<test::ModuleViewsFake>());
  auto& state = *a.assembly.modules->state;
  state.waiting_for_login.set({modules::Module::inbox});
  ASSERT_TRUE(state.set_needs_web_login());
  auto signed_in = a.call("vantiro_web_sign_in");
  ASSERT_FALSE(signed_in.ok());
  EXPECT_EQ(signed_in.error_text().rfind("Could not open the sign-in window: ", 0), 0u) << signed_in.error_text();
  EXPECT_TRUE(state.badge_snapshot().needsWebLogin);
  EXPECT_EQ(state.waiting_for_login.get().size(), 1u);
  EXPECT_EQ((*realm)->handoff_state()["ticketsIssued"], 0);
}

}  // namespace
}  // namespace vl::app
