// The host side of the module bridge: drains, which pages may notify and call, the two calls,
// and the de-duplicated notifications, against module views that answer as the engine would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "modules/bridge.hpp"
#include "modules/catalogue.hpp"
#include "shell/app.hpp"
#include "unit/shell/fake_window.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "unit/notifications/notify_fixture.hpp"

namespace vl::modules {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "https://app.vantiro.app";

// Module views whose drains answer with what a test put in a view's page, at the view's address.
class PageViews final : public shell::ModuleViews {
 public:
  struct Page {
    std::string uri;
    std::string drained = "null";
  };
  void open(Module m, std::string uri) {
    std::lock_guard lock(mutex_);
    pages_[std::string(view_label(m))] = Page{std::move(uri)};
  }
  void queue(Module m, std::string drained) {
    std::lock_guard lock(mutex_);
    pages_.at(std::string(view_label(m))).drained = std::move(drained);
  }
  std::vector<std::pair<std::string, std::string>> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // Results wait until release_results(), as they would for a busy main thread.
  void hold_results() { holding_ = true; }
  void release_results() {
    holding_ = false;
    for (auto& deliver : held_) deliver();
    held_.clear();
  }

  Status add(const shell::ModuleViewOptions&, shell::ModuleViewHandlers) override { return fail("unused"); }
  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return pages_.contains(std::string(label));
  }
  Status show(std::string_view) override { return ok(); }
  Status hide(std::string_view) override { return ok(); }
  Status focus(std::string_view) override { return ok(); }
  Status navigate(std::string_view, std::string_view) override { return ok(); }
  Status place(std::string_view, const shell::ViewRect&) override { return ok(); }
  Result<shell::ViewRect> bounds(std::string_view) override { return shell::ViewRect{}; }
  Status run_script(std::string_view, std::string_view) override { return ok(); }
  Status run_script_for_result(std::string_view label, std::string_view script,
                               std::function<void(shell::ScriptResult)> done) override {
    shell::ScriptResult result;
    {
      std::lock_guard lock(mutex_);
      scripts_.emplace_back(label, script);
      auto it = pages_.find(std::string(label));
      if (it == pages_.end()) return fail("No view " + std::string(label));
      result.json = std::exchange(it->second.drained, "null");
      result.uri = it->second.uri;
    }
    if (holding_) {
      held_.push_back([done = std::move(done), result = std::move(result)] { done(result); });
    } else {
      done(std::move(result));
    }
    return ok();
  }
  Status close(std::string_view) override { return ok(); }
  Status clear_browsing_data() override { return ok(); }
  Result<shell::MainWindowMetrics> main_window() override { return fail("No main window"); }

 private:
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    bridge_ = ModuleBridge::make(BridgeServices{
        .views = views_,
        .state = state_,
        .clock = clock_,
        .emit_badges = [this] { ++badge_events_; },
        .send_to_main = [this](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
          events_.push_back(std::string(event) + " " + payload.dump());
          if (send_refusal_) return fail(*send_refusal_);
          return ok();
        },
        .notify = [this](const std::string& title, const std::string& body) -> Status {
          shown_.push_back({title, body});
          if (notify_refusal_) return fail(*notify_refusal_);
          return ok();
        },
        .open_module_link = [this](const std::string& url) { opened_.push_back(url); },
        .check_module_home = [this](Module m, const std::string& host, const std::string& path) {
          routes_.push_back(std::string(identifier(m)) + " " + host + " " + path);
        },
        .off_main = [this](std::function<void()> work) {
          if (hold_work_) {
            posted_.push_back(std::move(work));
          } else {
            work();
          }
        },
    });
  }

  // One drain of the module's page, answering `drained`.
  void drain(Module m, const std::string& drained) {
    views_.queue(m, drained);
    bridge_->drain_bridge(m);
  }
  void call(const std::string& action, const std::string& data) {
    bridge_->handle_bridge_call(BridgeCall{action, data});
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines()) {
      if (line.starts_with("app_lib::vantiro::modules|")) out.push_back(line.substr(26));
    }
    return out;
  }

  test::ScopedEnv web_{"VANTIRO_WEB_BASE_URL", kApp};
  test::ScopedEnv login_{"VANTIRO_LOGIN_BASE_URL", "https://login.vantiro.app"};
  test::LogCapture logs_{"info"};
  PageViews views_;
  ModuleState state_;
  rt::VirtualClock clock_;
  std::shared_ptr<ModuleBridge> bridge_;
  int badge_events_ = 0;
  std::vector<std::string> events_;
  std::vector<Shown> shown_;
  std::vector<std::string> opened_;
  std::vector<std::string> routes_;
  std::optional<std::string> send_refusal_;
  std::optional<std::string> notify_refusal_;
  bool hold_work_ = false;
  std::vector<std::function<void()>> posted_;
};

TEST_F(Bridge, DrainsEveryOpenViewInCatalogueOrderWithTheTheme) {
  views_.open(Module::time, std::string(kApp) + "/projects");
  views_.open(Module::inbox, std::string(kApp) + "/conversations");
  state_.dark_mode = true;
  bridge_->drain_all_bridges();
  auto scripts = views_.scripts();
  ASSERT_EQ(scripts.size(), 2U);
  EXPECT_EQ(scripts[0].first, "module-inbox");
  EXPECT_EQ(scripts[1].first, "module-time");
  EXPECT_EQ(scripts[0].second,
            "window.__vantiroSetTheme && window.__vantiroSetTheme(true); "
            "window.__vantiroDesktop ? window.__vantiroDesktop.drain() : null");
  EXPECT_EQ(routes_, (std::vector<std::string>{}));  // both answered null: nothing happens
}

TEST_F(Bridge, UnreadableDrainsAreDroppedSilently) {
  views_.open(Module::inbox, std::string(kApp) + "/conversations");
  for (const char* drained : {"null", "", "{", "7", R"({"notifications":[{"body":"no title"}]})",
                              R"({"calls":[{"data":{}}]})", R"({"notifications":null})", R"({"host":5})",
                              R"({"notifications":[]} x)"}) {
    drain(Module::inbox, drained);
  }
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(routes_.empty());
  EXPECT_TRUE(warnings().empty()) << logs_.text();
}

TEST_F(Bridge, OnlyPagesOfTheWebApplicationAreHeardWhateverTheyClaim) {
  const std::string claim_app = R"({"notifications":[{"title":"Ann","body":"Hi"}],)"
                                R"("calls":[{"action":"startNotes","data":{"title":"Standup"}}],)"
                                R"("host":"app.vantiro.app","path":"/conversations"})";
  struct Case {
    const char* uri;
    bool heard;
    const char* host;  // as the warnings and the route check name it
  };
  const Case cases[] = {
      {"https://app.vantiro.app/conversations/7", true, "app.vantiro.app"},
      {"https://app.vantiro.app:443/conversations", true, "app.vantiro.app"},
      {"https://login.vantiro.app/realms/vantiro/auth", false, "login.vantiro.app"},
      {"http://app.vantiro.app/conversations", false, "app.vantiro.app"},
      {"https://app.vantiro.app:8443/conversations", false, "app.vantiro.app"},
      {"https://app.vantiro.app.evil.example/conversations", false, "app.vantiro.app.evil.example"},
      {"about:blank", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    shown_.clear();
    events_.clear();
    routes_.clear();
    state_.recent_notifications.set({});
    test::LogCapture logs;
    views_.open(Module::inbox, c.uri);
    drain(Module::inbox, claim_app);
    if (c.heard) {
      EXPECT_EQ(shown_, (std::vector<Shown>{{"Ann", "Hi"}}));
      ASSERT_EQ(events_.size(), 1U);
    } else {
      EXPECT_TRUE(shown_.empty());
      EXPECT_TRUE(events_.empty());
      EXPECT_TRUE(logs.has(std::string("app_lib::vantiro::modules|Ignored 1 desktop call(s) from ") + c.host))
          << logs.text();
      EXPECT_TRUE(logs.has(std::string("app_lib::vantiro::modules|Ignored 1 notification(s) from ") + c.host))
          << logs.text();
    }
    // The route check hears the view's own host and path, not the page's claim, and only from
    // the web application's origin.
    ASSERT_EQ(routes_.size(), c.heard ? 1U : 0U);
    if (c.heard) {
      EXPECT_TRUE(routes_[0].starts_with(std::string("inbox ") + c.host + " ")) << routes_[0];
    }
  }
}

TEST_F(Bridge, ReportAppsSetsAvailabilityAndEmitsOnlyOnChange) {
  state_.set_chat_unread(3);
  call("reportApps", R"({"teamChat":false,"inbox":true,"time":true})");
  auto b = state_.badge_snapshot();
  EXPECT_EQ(b.chatAvailable, false);
  EXPECT_EQ(b.chat, 0U);
  EXPECT_EQ(b.inboxAvailable, true);
  EXPECT_EQ(b.timeAvailable, true);
  EXPECT_TRUE(state_.apps_reported);
  EXPECT_EQ(badge_events_, 1);
  call("reportApps", R"({"teamChat":false,"inbox":true,"time":true})");
  EXPECT_EQ(badge_events_, 1);

  // A count set to 0 that was not 0 is a change even when the availabilities stay.
  state_.badges.write([](BadgeRecord& r) { r.inbox = 4; });
  call("reportApps", R"({"teamChat":false,"inbox":false,"time":true})");
  EXPECT_EQ(state_.badge_snapshot().inbox, 0U);
  EXPECT_EQ(badge_events_, 2);
}

TEST_F(Bridge, UnreadableCallsChangeNothing) {
  struct Case {
    const char* action;
    const char* data;
    const char* warning;
  };
  const Case cases[] = {
      {"reportApps", R"({"teamChat":"yes","inbox":true,"time":true})",
       "Unreadable reportApps call from the web app: invalid type: string \"yes\", expected a boolean"},
      {"reportApps", R"({"teamChat":true,"inbox":true})", "Unreadable reportApps call from the web app: missing field `time`"},
      {"reportApps", "null", "Unreadable reportApps call from the web app: invalid type: null, expected struct AccountApps"},
      {"startNotes", "{}", "Unreadable startNotes call from the web app: missing field `title`"},
      {"startNotes", R"({"title":"A","attendeeNames":null})",
       "Unreadable startNotes call from the web app: invalid type: null, expected a sequence"},
      {"startNotes", R"({"title":"A","eventKey":7})",
       "Unreadable startNotes call from the web app: invalid type: integer `7`, expected a string"},
      {"StartNotes", R"({"title":"A"})", "Unknown call from the web app: StartNotes"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    call(c.action, c.data);
    EXPECT_TRUE(logs.has(std::string("app_lib::vantiro::modules|") + c.warning)) << logs.text();
  }
  EXPECT_EQ(state_.badge_snapshot(), BadgeRecord{});
  EXPECT_FALSE(state_.apps_reported);
  EXPECT_EQ(badge_events_, 0);
  EXPECT_TRUE(events_.empty());
}

TEST_F(Bridge, StartNotesHandsTheMeetingToMainAndOpensOnlyHttpsLinks) {
  struct Case {
    const char* link;  // JSON value of meetingLink
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {R"("https://meet.example/abc")", {"https://meet.example/abc"}},
      {R"("HTTPS://meet.example/abc")", {"https://meet.example/abc"}},
      {R"("http://meet.example/abc")", {}},
      {R"("zoommtg://join?x=1")", {}},
      {R"("not a link")", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    opened_.clear();
    events_.clear();
    test::LogCapture logs;
    call("startNotes", std::string(R"({"title":"Standup","meetingLink":)") + c.link + "}");
    EXPECT_EQ(opened_, c.opened);
    ASSERT_EQ(events_.size(), 1U);
    EXPECT_EQ(events_[0], std::string("vantiro-start-notes ") +
                              R"({"title":"Standup","eventKey":null,"appointmentId":null,"startTime":null,)"
                              R"("endTime":null,"attendeeNames":[],"meetingLink":)" +
                              c.link + "}");
    EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Web app asked to take notes for \"Standup\""));
  }

  events_.clear();
  call("startNotes", R"({"title":"Review","eventKey":"e1","appointmentId":"a1","startTime":"2026-01-05T10:00:00Z",)"
                     R"("endTime":"2026-01-05T11:00:00Z","attendeeNames":["Ann","Bo"],"extra":1})");
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0], R"(vantiro-start-notes {"title":"Review","eventKey":"e1","appointmentId":"a1",)"
                        R"("startTime":"2026-01-05T10:00:00Z","endTime":"2026-01-05T11:00:00Z",)"
                        R"("attendeeNames":["Ann","Bo"],"meetingLink":null})");

  send_refusal_ = "Window main is not open";
  test::LogCapture logs;
  call("startNotes", R"({"title":"Late"})");
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Could not hand the meeting to the recorder: Window main is not open"));
}

TEST_F(Bridge, NotificationsRepeatOnlyAfterTenSeconds) {
  bridge_->show_bridge_notification("Ann", "Hi");
  clock_.advance(5s);
  bridge_->show_bridge_notification("Ann", "Hi");
  bridge_->show_bridge_notification("Ann", "Hi again");
  bridge_->show_bridge_notification("", "");
  clock_.advance(7s);
  bridge_->show_bridge_notification("Ann", "Hi");
  // The key keeps title and body apart.
  bridge_->show_bridge_notification("Ann H", "i");
  bridge_->show_bridge_notification("Ann", " Hi");
  EXPECT_EQ(shown_, (std::vector<Shown>{
                        {"Ann", "Hi"}, {"Ann", "Hi again"}, {"", ""}, {"Ann", "Hi"}, {"Ann H", "i"}, {"Ann", " Hi"}}));

  notify_refusal_ = "no daemon";
  test::LogCapture logs;
  bridge_->show_bridge_notification("Bo", "Yo");
  EXPECT_TRUE(logs.has("app_lib::vantiro::modules|Could not show vantiro notification: no daemon"));
}

TEST_F(Bridge, NotificationsAreShownOffTheCallingThread) {
  hold_work_ = true;
  views_.open(Module::chat, std::string(kApp) + "/team-chat");
  drain(Module::chat, R"({"notifications":[{"title":"Ann","body":"Hi"},{"title":"Ann","body":"Hi"}]})");
  EXPECT_TRUE(shown_.empty());
  ASSERT_EQ(posted_.size(), 1U);  // the repeat was dropped before anything was posted
  posted_[0]();
  EXPECT_EQ(shown_, (std::vector<Shown>{{"Ann", "Hi"}}));

  // Work that runs after the bridge is gone shows nothing.
  bridge_->show_bridge_notification("Bo", "Yo");
  ASSERT_EQ(posted_.size(), 2U);
  bridge_.reset();
  posted_[1]();
  EXPECT_EQ(shown_.size(), 1U);
}

TEST_F(Bridge, ResultsAfterTheBridgeIsGoneAreDropped) {
  views_.open(Module::chat, std::string(kApp) + "/team-chat");
  views_.hold_results();
  drain(Module::chat, R"({"notifications":[{"title":"late"}]})");
  bridge_.reset();
  views_.release_results();
  EXPECT_TRUE(shown_.empty());
}

TEST(BridgeScripts, PageScriptIsFilledInForEachModule) {
  test::ScopedEnv web("VANTIRO_WEB_BASE_URL", "http://127.0.0.1:4100");
  const std::string chat = page_script(Module::chat, true);
  EXPECT_EQ(chat.find("__DARK__"), std::string::npos);
  EXPECT_EQ(chat.find("__MODULE_PATH__"), std::string::npos);
  EXPECT_EQ(chat.find("__WEB_APP_HOST__"), std::string::npos);
  EXPECT_NE(chat.find("const dark = true;"), std::string::npos);
  EXPECT_NE(chat.find(R"(const modulePath = "/team-chat";)"), std::string::npos);
  EXPECT_NE(chat.find(R"(const appHost = "127.0.0.1";)"), std::string::npos);
  EXPECT_NE(page_script(Module::time, false).find("const dark = false;"), std::string::npos);
  EXPECT_NE(bridge_script().find("__vantiroDesktop"), std::string_view::npos);
}

TEST(BridgeNotifications, GoThroughTheNotificationFilter) {
  using notifications::test::ConfigFolder;
  using notifications::test::FakeFacility;
  struct Case {
    const char* name;
    bool consent;
    bool manual_dnd;
    bool shown;
  };
  const Case cases[] = {
      {"consent given", true, false, true},
      {"no consent", false, false, false},
      {"do not disturb", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFolder config;
    auto settings = notifications::test::open_settings();
    settings.consent_given = c.consent;
    settings.manual_dnd_mode = c.manual_dnd;
    config.write(settings);
    auto facility = std::make_shared<FakeFacility>();
    notifications::NotificationService service(facility, config.source());
    ASSERT_TRUE(show_filtered_notification(service, "Ann · WhatsApp", "Hello there").ok());
    auto shown = facility->shown();
    if (c.shown) {
      ASSERT_EQ(shown.size(), 1U);
      EXPECT_EQ(shown[0].title, "Ann · WhatsApp");
      EXPECT_EQ(shown[0].body, "Hello there");
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }
}

TEST(BridgeOrigin, WebAppPagesAreThoseOfItsOrigin) {
  test::ScopedEnv web("VANTIRO_WEB_BASE_URL", "http://127.0.0.1:4100");
  struct Case {
    const char* uri;
    bool page;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100/calendar?shell=desktop", true},
      {"http://127.0.0.1:4100", true},
      {"http://user@127.0.0.1:4100/calendar", true},
      {"http://127.0.0.1:4101/calendar", false},
      {"https://127.0.0.1:4100/calendar", false},
      {"http://localhost:4100/calendar", false},
      {"http://127.0.0.1.evil.example:4100/", false},
      {"about:blank", false},
      {"", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_app_page(c.uri), c.page) << c.uri;
}

// The badge dot sits on the main window's icon while the inbox or the chat has unread items.
TEST(BadgeIcon, IsShownOnTheMainWindowWhileThereAreUnreadItems) {
  shell::App app;
  auto main = std::make_shared<test::FakeWindow>("main");
  app.add_window(main);
  ModuleState state;
  ASSERT_TRUE(state.set_chat_unread(2));
  emit_module_badges(app, state);
  ASSERT_TRUE(main->overlay);
  const auto dot = module_badge_icon();
  EXPECT_EQ(main->overlay->side, 16);
  EXPECT_EQ(main->overlay->rgba, std::vector<std::uint8_t>(dot.begin(), dot.end()));
  ASSERT_TRUE(state.set_chat_unread(0));
  emit_module_badges(app, state);
  EXPECT_FALSE(main->overlay);
  EXPECT_EQ(main->calls, (std::vector<std::string>{"overlay:16", "overlay:none"}));
}

}  // namespace
}  // namespace vl::modules
