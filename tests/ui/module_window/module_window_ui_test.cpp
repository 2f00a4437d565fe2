// The inbox page in the real program's main window: its module view lies over the page's content
// area, follows the window as it is resized and goes when the page is left; a meeting handed over
// by the web application reaches the interface, which records it, its notification reaches the
// notification daemon through the filter and its app report the badges; a page of another origin
// gets nothing through, also while the view is already on its way to the web application.
// The web application, its API and the other origin are stand-ins on loopback; the notification
// daemon is a stand-in on the test's own session bus.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "ui/module_window/x_screen.hpp"
#include "support/notify_log.hpp"
#include "support/process.hpp"
#include "ui/window/screenshot.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// The stand-in page fills its view with this colour, which nothing of the program uses.
constexpr std::uint32_t kModuleColour = 0xff00ff;
// The page header's background, and the accent of its page links (the light theme).
constexpr std::uint32_t kCard = 0xffffff;
constexpr std::uint32_t kAccent = 0x1d3d8f;

// What the pages of the stand-ins told the test, and what the test tells them to do next.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  int reports = 0;
  int width = 0;
  int height = 0;
  int visits = 0;
  std::string next;
  bool held = false;      // the held page was asked for
  bool released = false;  // and may be answered
  bool notes_go = false;  // the inbox may hand its meeting over

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

// A page that reports its viewport and follows what the test tells it next.
const char* kPageScript = R"(
const report = () => fetch('/report?w=' + innerWidth + '&h=' + innerHeight, {cache: 'no-store'}).catch(() => {});
addEventListener('resize', report);
report();
const poll = async () => {
  try {
    const to = await (await fetch('/next', {cache: 'no-store'})).text();
    if (to) { location.assign(to); return; }
  } catch (_) {}
  setTimeout(poll, 100);
};
poll();
)";

// The web application's inbox: enough elements to count as rendered, a notification, the apps of
// the workspace and a meeting handed over.
std::string inbox_page(int visit) {
  std::string items;
  for (int i = 0; i < 200; ++i) items += "<span>message " + std::to_string(i) + "</span>";
  const nlohmann::json meeting = {{"title", "Design review " + std::to_string(visit)},
                                  {"eventKey", "event-7"},
                                  {"appointmentId", "appointment-7"},
                                  {"startTime", "2026-12-18T10:00:00Z"},
                                  {"endTime", "2026-12-18T10:30:00Z"},
                                  {"attendeeNames", {"Ada", "Grace"}},
                                  {"meetingLink", nullptr}};
  return "<!doctype html><html style='height:100%'><head><title>Inbox</title></head>"
         "<body style='margin:0;height:100%;background:#ff00ff'><div style='display:none'>" +
         items + "</div><script>" + kPageScript + "new Notification('Inbox visit " + std::to_string(visit) +
         "', {body: 'Ada wrote', tag: 'inbox'});"
         "window.vantiroDesktop.reportApps({teamChat: false, inbox: true, time: true});"
         "fetch('/notes-go', {cache: 'no-store'}).then(() => window.vantiroDesktop.startNotes(" + meeting.dump() +
         "));</script></body></html>";
}

// A page elsewhere that tries the same desktop API, a notification and other apps; once more when
// its view is hidden (the interface hides it before sending it to another page).
std::string foreign_page() {
  const std::string tries =
      "window.vantiroDesktop.reportApps({teamChat: true, inbox: false, time: false});"
      "window.vantiroDesktop.startNotes({title: 'Foreign meeting ' + when, eventKey: null, appointmentId: null,"
      " startTime: null, endTime: null, attendeeNames: [], meetingLink: null});"
      "new Notification('Foreign ' + when, {body: 'from elsewhere'});";
  return std::string("<!doctype html><html><head><title>Elsewhere</title></head><body style='margin:0;background:#ff00ff'>"
                     "<script>") +
         kPageScript + "const attempt = (when) => {" + tries + "}; attempt('on load');" +
         "document.addEventListener('visibilitychange', () => { if (document.hidden) attempt('while leaving'); });"
         "</script></body></html>";
}

bool notified(const std::string& title, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& call : notify_calls())
      if (call.find(" \"" + title + "\" ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

class Server {
 public:
  explicit Server(Shared& shared) : shared_(shared) {
    server_.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(shared_.mutex);
        shared_.width = std::atoi(req.get_param_value("w").c_str());
        shared_.height = std::atoi(req.get_param_value("h").c_str());
        ++shared_.reports;
      }
      shared_.changed.notify_all();
      res.set_content("", "text/plain");
    });
    // Answers once the test lets the page hand its meeting over (or ends).
    server_.Get("/notes-go", [this](const httplib::Request&, httplib::Response& res) {
      (void)shared_.wait([](const Shared& s) { return s.notes_go || s.released; });
      res.set_header("Cache-Control", "no-store");
      res.set_content("", "text/plain");
    });
    server_.Get("/next", [this](const httplib::Request&, httplib::Response& res) {
      std::string next;
      {
        std::lock_guard lock(shared_.mutex);
        next = std::exchange(shared_.next, "");
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(next, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& http() { return server_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Shared& shared_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The account check of the service's API: Ada's account for `key`, 401 for any other.
void answer_account(Server& api, const std::string& key) {
  api.http().Get("/v4/user/me", [key](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + key) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"id":"user-7","email":"ada@example.com","givenName":"Ada","familyName":"Lovelace","timezone":"UTC"})",
                    "application/json");
  });
}

// Lays out the folders of a launch whose library and onboarding an earlier launch completed.
void complete_first_launch(const std::filesystem::path& folders) {
  RunningApp::Options options;
  options.reuse_dir = folders;
  RunningApp first(options);
  ASSERT_TRUE(first.ready()) << first.log();
  for (const auto& [command, body] : {std::pair{"initialize_fresh_database", "{}"},
                                      std::pair{"complete_onboarding", R"({"model":"gemma4:e4b"})"}}) {
    auto answer = first.call(command, body);
    ASSERT_TRUE(answer && answer->status == 200) << command << ": " << (answer ? answer->body : "no answer");
  }
  EXPECT_EQ(first.stop(), 0) << first.log();
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (std::abs(d) > tolerance) return false;
  }
  return true;
}

// The bounding box of the module's colour in the window, with whether it is filled all through.
struct Seen {
  std::optional<Box> box;
  bool solid = false;
};

Seen module_on_screen(const Shot& shot, const Box& window) {
  int left = window.right(), top = window.bottom(), right = window.x, bottom = window.y;
  std::size_t count = 0;
  for (int y = std::max(0, window.y); y < std::min(shot.height, window.bottom()); ++y)
    for (int x = std::max(0, window.x); x < std::min(shot.width, window.right()); ++x) {
      if (shot.at(x, y) != kModuleColour) continue;
      ++count;
      left = std::min(left, x);
      right = std::max(right, x + 1);
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
  Seen seen;
  if (count == 0) return seen;
  seen.box = Box{left, top, right - left, bottom - top};
  seen.solid = count == static_cast<std::size_t>(seen.box->width) * static_cast<std::size_t>(seen.box->height);
  return seen;
}

// The page links of the header, left to right: the spans of columns with accent-coloured pixels
// above the header's bottom line, with the middle row of each.
struct Link {
  int x;
  int y;
};

std::vector<Link> header_links(const Shot& shot, const Box& window) {
  // The header is white (the card colour) but for its text; its bottom line is the first row that is not.
  int line = -1;
  for (int y = std::max(0, window.y); y < std::min(shot.height, window.y + 200) && line < 0; ++y) {
    int white = 0;
    for (int x = window.x; x < window.right(); ++x) white += shot.at(x, y) == kCard;
    if (white * 2 < window.width) line = y;
  }
  std::vector<Link> links;
  if (line < 0) return links;
  int start = -1, last = -1, rows = 0, row_sum = 0;
  auto close = [&] {
    if (start >= 0) links.push_back({(start + last) / 2, row_sum / std::max(1, rows)});
    start = -1;
    rows = row_sum = 0;
  };
  for (int x = window.x; x < window.right(); ++x) {
    bool accent = false;
    for (int y = window.y; y < line; ++y) {
      if (!near(shot.at(x, y), kAccent, 40)) continue;
      accent = true;
      ++rows;
      row_sum += y;
    }
    if (!accent) continue;
    if (start >= 0 && x - last > 8) close();
    if (start < 0) start = x;
    last = x;
  }
  close();
  return links;
}

// Waits (looking again every tenth of a second) until `ready` holds for what the screen shows.
template <class Pred>
bool screen_until(XScreen& x, Pred ready, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto window = x.main_window();
    if (window && ready(x.capture(), *window)) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      // What the screen showed, for the one who reads the failure.
      if (const char* png = std::getenv("VL_SCREENSHOT")) (void)screenshot(png);
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits until `part` has been logged `count` times.
bool logged(RunningApp& app, const std::string& part, std::size_t count, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (occurrences(app.log(), part) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool recording_within(RunningApp& app, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto answer = app.call("is_recording", "{}");
    if (answer && answer->status == 200 && answer->body == "true") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<nlohmann::json> badge_events(const std::vector<EventStream::Event>& events) {
  std::vector<nlohmann::json> out;
  for (const auto& [name, data] : events)
    if (name == "vantiro-module-badges") out.push_back(data);
  return out;
}

nlohmann::json module_badges(RunningApp& app) {
  auto answer = app.call("vantiro_module_badges", "{}");
  if (!answer || answer->status != 200) return nullptr;
  return nlohmann::json::parse(answer->body);
}

std::vector<std::string> titles(const std::vector<EventStream::Event>& events) {
  std::vector<std::string> out;
  for (const auto& [name, data] : events)
    if (name == "vantiro-start-notes") out.push_back(data.value("title", ""));
  return out;
}

// The module lies over the whole content area: the window's full width down to its bottom edge,
// under the header, at the size its page reports.
void expect_over_content_area(const Seen& seen, const Box& window, Shared& shared) {
  ASSERT_TRUE(seen.box) << "the module view is on the screen";
  const Box& box = *seen.box;
  EXPECT_TRUE(seen.solid) << "nothing lies over the view";
  EXPECT_EQ(box.x, window.x);
  EXPECT_EQ(box.right(), window.right());
  EXPECT_EQ(box.bottom(), window.bottom());
  EXPECT_GT(box.y, window.y + 20) << "the header stays above the view";
  EXPECT_LT(box.y, window.y + 200);
  std::lock_guard lock(shared.mutex);
  // The page's fractional bounds are rounded to whole pixels; the view may reach a pixel past the window.
  EXPECT_EQ(shared.width, box.width) << "the view's own viewport";
  EXPECT_NEAR(shared.height, box.height, 1);
  std::printf("module view at %d,%d %dx%d in a %dx%d window; its page reports %dx%d\n", box.x - window.x,
              box.y - window.y, box.width, box.height, window.width, window.height, shared.width, shared.height);
}

TEST(ModuleWindowUi, the_inbox_page_places_its_module_over_the_content_area_in_the_real_window) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  ASSERT_NE(std::getenv("VL_NOTIFY_LOG"), nullptr) << "run through with_notification_daemon.sh";
  Shared app_state, api_state, foreign_state;
  Server web(app_state), api(api_state), foreign(foreign_state);
  // Lets a held page go before the servers stop, also when the test ends early.
  struct Release {
    Shared& shared;
    ~Release() {
      {
        std::lock_guard lock(shared.mutex);
        shared.released = true;
      }
      shared.changed.notify_all();
    }
  } release{app_state};
  web.http().Get("/conversations", [&](const httplib::Request& req, httplib::Response& res) {
    int visit = 0;
    {
      std::unique_lock lock(app_state.mutex);
      // Held until the test lets it go: the view is on its way here, its page still the last one.
      if (req.has_param("from")) {
        app_state.held = true;
        app_state.changed.notify_all();
        app_state.changed.wait_for(lock, 60s, [&] { return app_state.released; });
      }
      visit = ++app_state.visits;
    }
    res.set_content(inbox_page(visit), "text/html");
  });
  foreign.http().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(foreign_page(), "text/html");
  });
  answer_account(api, "vl-module-window-key");

  TempDir folders;
  complete_first_launch(folders.path());
  RunningApp::Options options;
  options.headless = false;
  options.reuse_dir = folders.path();
  options.env = {{"VANTIRO_WEB_BASE_URL", web.origin()},
                 {"VANTIRO_API_BASE_URL", api.origin()},
                 {"VANTIRO_LOGIN_BASE_URL", api.origin()}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_TRUE(app.wait_for_log("Window main loaded " + app.origin() + "/index.html", 60s)) << app.log();
  auto connected = app.call("vantiro_connect", R"({"apiKey":"vl-module-window-key"})");
  ASSERT_TRUE(connected && connected->status == 200) << (connected ? connected->body : "no answer");
  // Speech recognition through a service, so that a recording can start; what it answers is not
  // looked at here.
  const std::string speech = R"({"endpoint":")" + api.origin() + R"(/v1","apiKey":null,"model":null,"protocol":"openai"})";
  for (const auto& [command, body] : {std::pair{std::string("api_save_custom_transcript_config"), speech},
                                      std::pair{std::string("api_save_transcript_config"),
                                                std::string(R"({"provider":"customEndpoint","model":"custom"})")},
                                      std::pair{std::string("set_notification_consent"),
                                                std::string(R"({"consent":true})")}}) {
    auto answer = app.call(command, body);
    ASSERT_TRUE(answer && answer->status == 200) << command << ": " << (answer ? answer->body : "no answer");
  }
  EventStream events(app);
  XScreen x;
  ASSERT_TRUE(x.opened());

  // To the inbox through its link in the header: Record, Meetings, Calendar, Inbox.
  std::vector<Link> links;
  ASSERT_TRUE(screen_until(x, [&](const Shot& shot, const Box& window) {
    links = header_links(shot, window);
    return links.size() >= 8;
  })) << "the header's links are drawn; seen " << links.size();
  ASSERT_TRUE(x.click(links[3].x, links[3].y));
  ASSERT_TRUE(app.wait_for_log("Window main loaded " + app.origin() + "/inbox.html", 60s)) << app.log();
  ASSERT_TRUE(app.wait_for_log("vantiro Inbox loaded 127.0.0.1/conversations", 60s)) << app.log();
  ASSERT_TRUE(app.wait_for_log("vantiro Inbox is ready", 60s)) << app.log();

  // Shown over the content area at the size the page measured.
  Seen seen;
  Box window;
  ASSERT_TRUE(screen_until(x, [&](const Shot& shot, const Box& w) {
    window = w;
    seen = module_on_screen(shot, w);
    std::lock_guard lock(app_state.mutex);
    return seen.box && seen.solid && seen.box->bottom() == w.bottom() && app_state.width == seen.box->width &&
           std::abs(app_state.height - seen.box->height) <= 1;
  })) << "the module view shows over the page; " << app.log();
  expect_over_content_area(seen, window, app_state);
  const int header_before = seen.box->y - window.y;
  // Only now the page hands its meeting over, so that the notice of its recording comes after.
  {
    std::lock_guard lock(app_state.mutex);
    app_state.notes_go = true;
  }
  app_state.changed.notify_all();

  // The meeting the web application handed over reaches the interface as it was sent.
  auto handed = events.until("vantiro-start-notes");
  ASSERT_EQ(titles(handed), std::vector<std::string>{"Design review 1"}) << app.log();
  const auto& meeting = std::find_if(handed.begin(), handed.end(), [](const auto& e) {
                          return e.first == "vantiro-start-notes";
                        })->second;
  EXPECT_EQ(meeting, nlohmann::json::parse(R"({"title":"Design review 1","eventKey":"event-7",
    "appointmentId":"appointment-7","startTime":"2026-12-18T10:00:00Z","endTime":"2026-12-18T10:30:00Z",
    "attendeeNames":["Ada","Grace"],"meetingLink":null})"));

  // Its notification passed the filter and reached the daemon; its app report reached the badges.
  const auto badges = nlohmann::json::parse(R"({"inbox":0,"chat":0,"inboxAvailable":true,"chatAvailable":false,
    "timeAvailable":true,"calendarAvailable":null,"needsWebLogin":false})");
  // The app report may come after the meeting: the badges are waited for.
  auto sent = badge_events(handed);
  for (int tries = 0; (sent.empty() || sent.back() != badges) && tries < 12; ++tries)
    for (auto& b : badge_events(events.until("vantiro-module-badges", "", 5s))) sent.push_back(std::move(b));
  ASSERT_FALSE(sent.empty()) << app.log();
  EXPECT_EQ(sent.back(), badges);
  EXPECT_EQ(module_badges(app), badges);
  EXPECT_TRUE(app.wait_for_log("Showing notification: Inbox visit 1 - Ada wrote", 60s)) << app.log();
  EXPECT_TRUE(notified("Inbox visit 1")) << app.log();

  // The page records that meeting and says so under its header; the module moves down for it.
  ASSERT_TRUE(recording_within(app, 60s)) << app.log();
  ASSERT_TRUE(screen_until(x, [&](const Shot& shot, const Box& w) {
    window = w;
    seen = module_on_screen(shot, w);
    std::lock_guard lock(app_state.mutex);
    return seen.box && seen.solid && seen.box->y - w.y > header_before && seen.box->bottom() == w.bottom() &&
           app_state.width == seen.box->width && std::abs(app_state.height - seen.box->height) <= 1;
  })) << "the notice of the recording sits above the module; " << app.log();

  // A smaller window: the page sends the new bounds and the view follows.
  ASSERT_TRUE(x.resize_main(900, 620));
  ASSERT_TRUE(screen_until(x, [&](const Shot& shot, const Box& w) {
    window = w;
    seen = module_on_screen(shot, w);
    std::lock_guard lock(app_state.mutex);
    return w.width == 900 && w.height == 620 && seen.box && seen.solid && seen.box->right() == w.right() &&
           seen.box->bottom() == w.bottom() && app_state.width == seen.box->width &&
           std::abs(app_state.height - seen.box->height) <= 1;
  })) << "the module view follows the window";
  // The narrower bar is tighter and its notice may wrap: the view takes the bounds the page gives,
  // with nothing of the header over it.
  expect_over_content_area(seen, window, app_state);

  // A page of another origin in the view: its apps, its meeting and its notification are refused.
  {
    std::lock_guard lock(app_state.mutex);
    app_state.next = foreign.origin() + "/elsewhere";
  }
  ASSERT_TRUE(app.wait_for_log("vantiro Inbox loaded 127.0.0.1/elsewhere", 60s)) << app.log();
  // A drain that was under way while the view changed origin names no host.
  ASSERT_TRUE(app.wait_for_log("Ignored 2 desktop call(s) from", 60s)) << app.log();
  ASSERT_TRUE(app.wait_for_log("Ignored 1 notification(s) from", 60s)) << app.log();
  EXPECT_EQ(module_badges(app), badges);

  // The interface opens a page of the web application in the view, which is held while the
  // foreign page, still in the view and now hidden, tries once more: the view's address already
  // names the web application, its document does not. The filter is told to refuse what the web application
  // shows next.
  auto dnd = app.call("set_manual_dnd", R"({"enabled":true})");
  ASSERT_TRUE(dnd && dnd->status == 200) << (dnd ? dnd->body : "no answer");
  auto opened = app.call("vantiro_module_open_path", R"({"module":"inbox","path":"/conversations?from=elsewhere"})");
  ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : "no answer");
  ASSERT_TRUE(app_state.wait([](Shared& s) { return s.held; })) << app.log();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto drained_while_leaving = [&] {
    const std::string log = app.log();
    return occurrences(log, " desktop call(s) from ") >= 2 || log.find("while leaving") != std::string::npos;
  };
  while (!drained_while_leaving() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(drained_while_leaving()) << app.log();
  {
    std::lock_guard lock(app_state.mutex);
    app_state.released = true;
  }
  app_state.changed.notify_all();

  // The web application's next meeting comes through, nothing of the foreign page did, and the
  // filter refused the web application's notification under do-not-disturb.
  // A busy view may ask for the page once more when it is let go: the meeting is a visit's from then on.
  auto after = events.until("vantiro-start-notes");
  const int visits = [&] {
    std::lock_guard lock(app_state.mutex);
    return app_state.visits;
  }();
  const auto handed_after = titles(after);
  ASSERT_EQ(handed_after.size(), 1u) << app.log();
  bool a_later_visit = false;
  for (int visit = 2; visit <= visits; ++visit) a_later_visit |= handed_after[0] == "Design review " + std::to_string(visit);
  EXPECT_TRUE(a_later_visit) << handed_after[0] << " after " << visits << " visits\n" << app.log();
  EXPECT_EQ(app.log().find("Foreign meeting"), std::string::npos) << app.log();
  for (const auto& b : badge_events(after)) EXPECT_EQ(b, badges);
  EXPECT_EQ(module_badges(app), badges);
  EXPECT_TRUE(app.wait_for_log("Skipping notification due to settings: Inbox visit 2", 60s)) << app.log();
  for (const auto& call : notify_calls()) {
    EXPECT_EQ(call.find("Foreign"), std::string::npos) << call;
    EXPECT_EQ(call.find("Inbox visit 2"), std::string::npos) << call;
  }

  // Leaving the page for the recorder through the header's first link hides the module.
  ASSERT_TRUE(screen_until(x, [&](const Shot& shot, const Box& w) {
    links = header_links(shot, w);
    return links.size() >= 7;
  })) << "the header's links are drawn; seen " << links.size();
  ASSERT_TRUE(x.click(links[0].x, links[0].y));
  ASSERT_TRUE(logged(app, "Window main loaded " + app.origin() + "/index.html", 2)) << app.log();
  EXPECT_TRUE(screen_until(x, [&](const Shot& shot, const Box& w) { return !module_on_screen(shot, w).box; }))
      << "the module view is hidden on the next page";
  EXPECT_EQ(app.stop(), 0) << app.log();
}

// What a program printed; empty when it failed.
std::string output_of(const std::string& program, std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  c.env_set = std::move(env);
  c.timeout = 60s;
  auto ran = process::run(c);
  if (!ran || !ran->success()) {
    ADD_FAILURE() << program << ": " << (ran ? ran->describe() + "\n" + ran->err : ran.error_text());
    return "";
  }
  return ran->out;
}

// The value of `key` in a desktop entry.
std::string entry_value(const std::filesystem::path& entry, const std::string& key) {
  std::ifstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The id of the shown top-level window of that size, as xwininfo lists the root's children
// ("0x1a00007 "vantiro log": ("vantiro-log" "vantiro-log")  1100x700+0+0  +0+0").
std::string window_id(const Box& box) {
  std::istringstream lines(output_of("xwininfo", {"-root", "-children"}));
  const std::string size = " " + std::to_string(box.width) + "x" + std::to_string(box.height) + "+";
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 2, "0x") == 0 && line.find(size) != std::string::npos)
      return line.substr(start, line.find(' ', start) - start);
  }
  return "";
}

// The window icon's pixels as xprop gives them: 0xAARRGGBB words after the width and height.
std::string window_icon(const std::string& id) {
  return output_of("xprop", {"-id", id, "-notype", "-f", "_NET_WM_ICON", "32x", " $0+", "_NET_WM_ICON"});
}

// The launcher entry's Update signals on the session bus, as a dock receives them.
class Dock {
 public:
  Dock() {
    process::Command c;
    c.program = "dbus-monitor";
    c.args = {"--session", "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'"};
    auto child = process::Child::spawn(c);
    if (!child) {
      ADD_FAILURE() << child.error_text();
      return;
    }
    monitor_ = std::move(child).value();
    // Listening once the monitor has given up its name.
    while (auto line = monitor_->read_line(10s))
      if (line->find("member=NameLost") != std::string::npos) break;
  }

  // The entry and count of the next Update with a count above 0, or "none".
  std::string next_count(std::chrono::milliseconds limit) {
    std::string entry;
    while (monitor_) {
      auto line = monitor_->read_line(limit);
      if (!line) return "none";
      if (line->find("string \"application://") != std::string::npos) {
        entry = line->substr(line->find('"') + 1, line->rfind('"') - line->find('"') - 1);
      } else if (auto at = line->find("int64 "); at != std::string::npos && line->substr(at + 6) != "0") {
        return entry + " " + line->substr(at + 6);
      }
    }
    return "none";
  }

 private:
  std::unique_ptr<process::Child> monitor_;
};

// After the install step the program's windows, its icon and its unread count are tied to its
// desktop entry: the launcher signal names the entry, the window's class is the entry's
// StartupWMClass, and the main window's icon carries the badge dot while the inbox has unread items.
TEST(ModuleWindowUi, the_desktop_entry_names_the_window_and_the_unread_count) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  ASSERT_NE(std::getenv("VL_NOTIFY_LOG"), nullptr) << "run on the private bus of with_notification_daemon.sh";
  TempDir data_home;
  (void)output_of((source_dir() / "scripts" / "install-desktop-entry").string(), {binary_dir().string()},
                  {{"XDG_DATA_HOME", data_home.path().string()}});

  Shared api_state;
  Server api(api_state);
  answer_account(api, "vl-desktop-entry-key");
  api.http().Get("/conversations/unread-summary", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"total":3,"availableSources":["email"]})", "application/json");
  });
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VANTIRO_API_BASE_URL", api.origin()}, {"VANTIRO_LOGIN_BASE_URL", api.origin()}};

  // An account stored by an earlier launch: the first inbox poll of the next one finds it.
  TempDir folders;
  {
    RunningApp::Options options;
    options.reuse_dir = folders.path();
    options.env = env;
    RunningApp first(options);
    ASSERT_TRUE(first.ready()) << first.log();
    for (const auto& [command, body] : {std::pair{"initialize_fresh_database", "{}"},
                                        std::pair{"complete_onboarding", R"({"model":"gemma4:e4b"})"},
                                        std::pair{"vantiro_connect", R"({"apiKey":"vl-desktop-entry-key"})"}}) {
      auto answer = first.call(command, body);
      ASSERT_TRUE(answer && answer->status == 200) << command << ": " << (answer ? answer->body : "no answer");
    }
    EXPECT_EQ(first.stop(), 0) << first.log();
  }

  Dock dock;
  RunningApp::Options options;
  options.headless = false;
  options.reuse_dir = folders.path();
  options.env = env;
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_TRUE(app.wait_for_log("Window main loaded " + app.origin() + "/index.html", 60s)) << app.log();

  // The count reaches the dock under the name of an entry the install step wrote.
  const std::string update = dock.next_count(60s);
  ASSERT_EQ(update.rfind("application://", 0), 0u) << update << "\n" << app.log();
  const std::string id = update.substr(std::string("application://").size(), update.find(' ') - 14);
  EXPECT_EQ(update.substr(update.find(' ') + 1), "3");
  const auto entry = data_home.path() / "applications" / id;
  ASSERT_TRUE(std::filesystem::exists(entry)) << entry;
  EXPECT_EQ(entry_value(entry, "Exec"), "\"" + RunningApp::program().string() + "\"");
  const std::string icon_name = entry_value(entry, "Icon");
  EXPECT_TRUE(std::filesystem::exists(data_home.path() / "icons/hicolor/32x32/apps" / (icon_name + ".png"))) << icon_name;

  // The main window's class is the entry's StartupWMClass.
  XScreen x;
  ASSERT_TRUE(x.opened());
  std::optional<Box> window;
  for (int i = 0; i < 600 && !(window = x.main_window()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(window);
  const std::string xid = window_id(*window);
  ASSERT_FALSE(xid.empty());
  const std::string wm_class = output_of("xprop", {"-id", xid, "WM_CLASS"});
  const std::string wm_class_value = "\"" + entry_value(entry, "StartupWMClass") + "\"";
  EXPECT_EQ(wm_class, "WM_CLASS(STRING) = " + wm_class_value + ", " + wm_class_value + "\n");

  // The badge dot (234, 84, 68, opaque) sits on the window's icon while there are unread items.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string icon = window_icon(xid);
  while (icon.find("0xffea5444") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    icon = window_icon(xid);
  }
  EXPECT_NE(icon.find("0xffea5444"), std::string::npos) << icon;
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
