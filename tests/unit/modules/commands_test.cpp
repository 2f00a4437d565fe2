// The module commands as the interface calls them: arguments read the way the command bridge
// reads them, the views they create, place, show and hide, and what they answer without a display.
#include "modules/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "module_rig.hpp"
#include "support/log_capture.hpp"

namespace vl::modules {
namespace {

using test::ModuleRig;
using test::settles;
using namespace std::chrono_literals;

// Calls a command of the table the assembly binds.
CommandResult call(ModuleRig& rig, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  for (auto& [command, fn] : module_commands(rig.env)) {
    if (command != name) continue;
    CommandContext context(rig.app, name, std::move(args), "main");
    return fn(context);
  }
  return fail("no command " + name);
}

const nlohmann::json kAreaArgs = {{"x", 240}, {"y", 56}, {"width", 800}, {"height", 600}};

std::string label(Module m) { return std::string(view_label(m)); }

TEST(ModuleCommands, read_module_and_bounds_as_the_bridge_gives_them) {
  struct Case {
    nlohmann::json args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"module", "calendar"}, {"bounds", kAreaArgs}}, ""},
      {{{"module", "calendar"}, {"bounds", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"scale", 2}}}}, ""},
      {{{"module", "calendar"}, {"bounds", {240, 56.5, 800, 600}}}, ""},
      {{{"module", "calendar"}, {"bounds", {240, 56, 800, 600, 700}}}, ""},
      {{{"module", "calendar"}, {"bounds", {{"x", 240}, {"y", 56}, {"width", 800}}}},
       "invalid args `bounds` for command `vantiro_module_set_bounds`: missing field `height`"},
      {{{"module", "calendar"}, {"bounds", {240, 56, 800}}},
       "invalid args `bounds` for command `vantiro_module_set_bounds`: invalid length 3, expected struct Bounds with 5 elements"},
      {{{"module", "calendar"}, {"bounds", {1, 2, 3, 4, 5, 6}}},
       "invalid args `bounds` for command `vantiro_module_set_bounds`: invalid length 6, expected fewer elements in array"},
      {{{"module", "calendar"}, {"bounds", {{"x", "240"}, {"y", 56}, {"width", 800}, {"height", 600}}}},
       "invalid args `bounds` for command `vantiro_module_set_bounds`: invalid type: string \"240\", expected f64"},
      {{{"module", "Calendar"}, {"bounds", kAreaArgs}},
       "invalid args `module` for command `vantiro_module_set_bounds`: unknown variant `Calendar`, expected one of "
       "`calendar`, `inbox`, `chat`, `time`"},
      {{{"bounds", kAreaArgs}}, "invalid args `module` for command `vantiro_module_set_bounds`: missing field `module`"},
  };
  ModuleRig rig;
  for (const auto& c : cases) {
    auto answer = call(rig, "vantiro_module_set_bounds", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok()) << c.args.dump() << ": " << answer.error_text();
    } else {
      ASSERT_FALSE(answer.ok()) << c.args.dump();
      EXPECT_EQ(answer.error_text(), c.error) << c.args.dump();
    }
  }
  // Set-bounds of a module never shown creates nothing.
  EXPECT_TRUE(rig.views->labels().empty());
}

TEST(ModuleCommands, show_creates_hidden_and_the_ready_signal_shows_it) {
  ModuleRig rig;
  test::LogCapture logs;
  auto shown = call(rig, "vantiro_module_show", {{"module", "calendar"}, {"bounds", kAreaArgs}});
  ASSERT_TRUE(shown.ok()) << shown.error_text();
  EXPECT_TRUE(shown->is_null());
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Opening vantiro Calendar module"));
  auto view = rig.views->view(label(Module::calendar));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->visible);
  EXPECT_EQ(view->url, *module_base_url(Module::calendar));
  EXPECT_EQ(view->rect, (shell::ViewRect{240, 56, 800, 600}));

  rig.views->change_title(label(Module::calendar), "vantiro-desktop:ready");
  EXPECT_TRUE(rig.views->view(label(Module::calendar))->visible);
  EXPECT_TRUE(rig.views->view(label(Module::calendar))->focused);

  // Showing the chat hides the calendar even though the chat must be created first.
  ASSERT_TRUE(call(rig, "vantiro_module_show", {{"module", "chat"}, {"bounds", kAreaArgs}}).ok());
  EXPECT_FALSE(rig.views->view(label(Module::calendar))->visible);
  EXPECT_EQ(rig.state.visible.get(), Module::chat);

  // Back to the ready calendar: placed and shown at once.
  ASSERT_TRUE(call(rig, "vantiro_module_show", {{"module", "calendar"}, {"bounds", {10, 20, 30, 40}}}).ok());
  view = rig.views->view(label(Module::calendar));
  EXPECT_TRUE(view->visible);
  EXPECT_EQ(view->rect, (shell::ViewRect{10, 20, 30, 40}));
}

TEST(ModuleCommands, show_of_an_existing_view_not_ready_moves_it_and_leaves_it_hidden) {
  ModuleRig rig;
  ASSERT_TRUE(call(rig, "vantiro_module_show", {{"module", "inbox"}, {"bounds", kAreaArgs}}).ok());
  ASSERT_TRUE(call(rig, "vantiro_module_hide_all").ok());
  ASSERT_TRUE(call(rig, "vantiro_module_hide_all").ok());
  ASSERT_TRUE(call(rig, "vantiro_module_show", {{"module", "inbox"}, {"bounds", {0, 0, 0, 5}}}).ok());
  auto view = rig.views->view(label(Module::inbox));
  EXPECT_FALSE(view->visible);
  EXPECT_EQ(view->rect, (shell::ViewRect{0, 0, 1, 5}));
  EXPECT_EQ(rig.views->count("add module-inbox"), 1u);
  // A place the shell refuses is the command's error.
  rig.views->fail_with("place", "the view is gone");
  auto placed = call(rig, "vantiro_module_show", {{"module", "inbox"}, {"bounds", kAreaArgs}});
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error_text(), "the view is gone");
}

TEST(ModuleCommands, show_refuses_a_module_the_workspace_does_not_offer) {
  struct Case {
    Module module;
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Module::inbox, "inbox", "unavailable: Inbox is not enabled for your vantiro workspace."},
      {Module::chat, "chat", "unavailable: Team Chat is not enabled for your vantiro workspace."},
      {Module::time, "time", "unavailable: Time is not enabled for your vantiro workspace."},
      {Module::calendar, "calendar", "unavailable: Calendar is not enabled for your vantiro workspace."},
  };
  for (const auto& c : cases) {
    ModuleRig rig;
    rig.state.badges.write([&](BadgeRecord& b) {
      b.inboxAvailable = c.module == Module::inbox ? TriState(false) : TriState();
      b.chatAvailable = c.module == Module::chat ? TriState(false) : TriState(true);
      b.timeAvailable = c.module == Module::time ? TriState(false) : TriState(true);
      b.calendarAvailable = c.module == Module::calendar ? TriState(false) : TriState();
    });
    rig.state.visible.set(Module::calendar == c.module ? Module::inbox : Module::calendar);
    const auto before = rig.state.visible.get();
    auto shown = call(rig, "vantiro_module_show", {{"module", c.id}, {"bounds", kAreaArgs}});
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error_text(), c.error);
    EXPECT_EQ(rig.state.visible.get(), before);
    EXPECT_TRUE(rig.views->labels().empty());
  }
}

TEST(ModuleCommands, show_passes_on_the_creation_errors) {
  ModuleRig rig;
  rig.views->fail_with("add", "the toolkit said no");
  auto shown = call(rig, "vantiro_module_show", {{"module", "time"}, {"bounds", kAreaArgs}});
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error_text(), "Could not open Time: the toolkit said no");
  rig.views->fail_with("add", "");
  rig.views->set_main_window(std::nullopt);
  shown = call(rig, "vantiro_module_show", {{"module", "time"}, {"bounds", kAreaArgs}});
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error_text(), "Main window is not available");
}

TEST(ModuleCommands, open_path_stores_a_page_for_the_next_view_or_loads_it_in_the_view) {
  ModuleRig rig;
  auto refused = call(rig, "vantiro_module_open_path", {{"module", "inbox"}, {"path", "/calendar"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "Not a Inbox page: /calendar");

  ASSERT_TRUE(call(rig, "vantiro_module_open_path", {{"module", "inbox"}, {"path", "/conversations?conversation=email:42"}}).ok());
  EXPECT_TRUE(rig.views->labels().empty());
  const std::string page = *module_url_for_path(Module::inbox, "/conversations?conversation=email:42");
  ASSERT_TRUE(call(rig, "vantiro_module_show", {{"module", "inbox"}, {"bounds", kAreaArgs}}).ok());
  EXPECT_EQ(rig.views->view(label(Module::inbox))->url, page);

  // A shown, ready module is hidden, loads the page and is shown again when it is ready.
  rig.views->change_title(label(Module::inbox), "vantiro-desktop:ready");
  ASSERT_TRUE(rig.views->view(label(Module::inbox))->visible);
  ASSERT_TRUE(call(rig, "vantiro_module_open_path", {{"module", "inbox"}, {"path", "/conversations/7"}}).ok());
  auto view = rig.views->view(label(Module::inbox));
  EXPECT_FALSE(view->visible);
  EXPECT_EQ(view->url, *module_url_for_path(Module::inbox, "/conversations/7"));
  EXPECT_FALSE(rig.ready(Module::inbox));
  rig.views->change_title(label(Module::inbox), "vantiro-desktop:ready");
  EXPECT_TRUE(rig.views->view(label(Module::inbox))->visible);

  // The stored page was used once: a new view of the inbox starts at its start page.
  ASSERT_TRUE(rig.views->close(label(Module::inbox)).ok());
  ASSERT_TRUE(call(rig, "vantiro_module_show", {{"module", "inbox"}, {"bounds", kAreaArgs}}).ok());
  EXPECT_EQ(rig.views->view(label(Module::inbox))->url, *module_base_url(Module::inbox));
}

TEST(ModuleCommands, theme_is_stored_and_sent_to_every_view) {
  ModuleRig rig;
  ASSERT_TRUE(call(rig, "vantiro_module_set_theme", {{"dark", true}}).ok());
  EXPECT_TRUE(rig.state.dark_mode.load());
  ASSERT_TRUE(call(rig, "vantiro_module_show", {{"module", "chat"}, {"bounds", kAreaArgs}}).ok());
  auto view = rig.views->view(label(Module::chat));
  EXPECT_EQ(view->options.background.red, 18);
  EXPECT_EQ(view->options.scripts.at(1), "page dark=true path=/team-chat");
  ASSERT_TRUE(call(rig, "vantiro_module_set_theme", {{"dark", false}}).ok());
  EXPECT_EQ(rig.views->view(label(Module::chat))->scripts_run.back(),
            "window.__vantiroSetTheme && window.__vantiroSetTheme(false);");
  auto wrong = call(rig, "vantiro_module_set_theme", {{"dark", "yes"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error_text(), "invalid args `dark` for command `vantiro_module_set_theme`: invalid type: string \"yes\", expected a boolean");
}

TEST(ModuleCommands, badges_answer_the_record_in_its_key_order) {
  ModuleRig rig;
  auto badges = call(rig, "vantiro_module_badges");
  ASSERT_TRUE(badges.ok());
  EXPECT_EQ(badges->dump(),
            R"({"inbox":0,"chat":0,"inboxAvailable":null,"chatAvailable":null,"timeAvailable":null,"calendarAvailable":null,"needsWebLogin":false})");
}

TEST(ModuleCommands, without_a_display_only_theme_and_badges_answer) {
  ModuleRig rig(false);
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"vantiro_modules_prewarm", nlohmann::json::object()},
           {"vantiro_module_show", {{"module", "inbox"}, {"bounds", kAreaArgs}}},
           {"vantiro_module_set_bounds", {{"module", "inbox"}, {"bounds", kAreaArgs}}},
           {"vantiro_module_hide_all", nlohmann::json::object()},
           {"vantiro_module_open_path", {{"module", "inbox"}, {"path", "/conversations"}}},
       }) {
    auto answer = call(rig, name, args);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error_text(), "Embedded pages need a display") << name;
  }
  EXPECT_TRUE(call(rig, "vantiro_module_set_theme", {{"dark", true}}).ok());
  EXPECT_TRUE(rig.state.dark_mode.load());
  EXPECT_TRUE(call(rig, "vantiro_module_badges").ok());
}

TEST(ModuleCommands, prewarm_preloads_calendar_inbox_and_chat_off_screen_one_after_another) {
  ModuleRig rig;
  rig.views->set_main_window(shell::MainWindowMetrics{2.0, 2200, 1400, 2200, 1460, {0, 0, 1100, 700}});
  rig.state.web_session.store(true);
  ASSERT_TRUE(call(rig, "vantiro_modules_prewarm").ok());
  ASSERT_TRUE(settles([&] { return rig.views->exists(label(Module::calendar)); }));
  EXPECT_EQ(rig.views->view(label(Module::calendar))->rect, (shell::ViewRect{-1200, 0, 1100, 700}));
  EXPECT_FALSE(rig.views->exists(label(Module::inbox)));
  // The calendar signals ready after 2 s: the inbox starts then.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));  // the preloading and the calendar's watchdog
  for (int i = 0; i < 10; ++i) {
    rig.advance(200ms);
    ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  }
  EXPECT_FALSE(rig.views->exists(label(Module::inbox)));
  rig.views->change_title(label(Module::calendar), "vantiro-desktop:ready");
  rig.advance(200ms);
  ASSERT_TRUE(settles([&] { return rig.views->exists(label(Module::inbox)); }));
  // An inbox that never signals ready holds the chat back for about 10 s: not within 9 s (the
  // preloading may only lag behind the clock), but once 11 s have passed.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(3));  // the preloading and both watchdogs
  for (int i = 0; i < 45; ++i) rig.advance(200ms);
  EXPECT_FALSE(rig.views->exists(label(Module::chat)));
  rig.advance(2s);
  // The preloading may have gone back to sleep only after the clock moved on: time goes on until
  // the chat is there.
  ASSERT_TRUE(settles([&] {
    if (rig.views->exists(label(Module::chat))) return true;
    rig.advance(200ms);
    return false;
  }));
  // The list ends with the chat: time is never preloaded.
  rig.views->change_title(label(Module::chat), "vantiro-desktop:ready");
  for (int i = 0; i < 60; ++i) rig.advance(200ms);
  EXPECT_EQ(rig.views->labels(), (std::vector<std::string>{"module-calendar", "module-chat", "module-inbox"}));
}

TEST(ModuleCommands, prewarm_assumes_a_size_and_skips_what_exists) {
  ModuleRig rig;
  rig.views->set_main_window(shell::MainWindowMetrics{1.0, 0, 0, 0, 0, {0, 0, 800, 600}});
  rig.state.web_session.store(true);
  for (Module m : {Module::calendar, Module::inbox, Module::chat})
    ASSERT_TRUE(rig.views->add({std::string(view_label(m)), "about:blank", {}, {}, {}}, {}).ok());
  ASSERT_TRUE(call(rig, "vantiro_modules_prewarm").ok());
  // Nothing to create, and time is never preloaded.
  ASSERT_TRUE(settles([&] { return rig.env->tasks.stopping() || rig.clock.sleepers() == 0; }));
  EXPECT_EQ(rig.views->labels().size(), 3u);

  ModuleRig other;
  other.views->set_main_window(shell::MainWindowMetrics{1.0, 0, 0, 0, 0, {0, 0, 800, 600}});
  ASSERT_TRUE(call(other, "vantiro_modules_prewarm").ok());
  ASSERT_TRUE(settles([&] { return other.views->exists(label(Module::calendar)); }));
  EXPECT_EQ(other.views->view(label(Module::calendar))->rect, (shell::ViewRect{-2300, 0, 2200, 1400}));

  ModuleRig headless_window;
  headless_window.views->set_main_window(std::nullopt);
  auto refused = call(headless_window, "vantiro_modules_prewarm");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "Main window is not available");
  EXPECT_EQ(headless_window.clock.sleepers(), 0u);
}

}  // namespace
}  // namespace vl::modules
