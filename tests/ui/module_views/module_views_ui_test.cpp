// Module views of the desktop module over a real main window: a view loads a page of a loopback
// server, runs its injected scripts in the main frame only, reports loads, titles and window
// requests with its real address, is placed, shown and hidden on the screen, answers scripts,
// shares cookies with the other web views and closes. While it is on its way to a page of another
// origin, what its last document answers or titles carries that document's address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell/desktop.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"
#include "ui/window/screenshot.hpp"

namespace vl::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kModuleColour = 0xff00ff;

// What the view's handlers and the server saw, waited on by the test's thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> loads;
  std::vector<std::string> titles;
  std::vector<std::string> title_uris;  // the address given with each title
  std::vector<std::string> windows;
  std::vector<std::string> cookies;  // the Cookie header of each request for /seen
  std::vector<ScriptResult> results;
  bool held = false;      // the held page was asked for
  bool released = false;  // and may be answered

  template <typename F>
  void change(F fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    changed.notify_all();
  }
  template <typename P>
  bool wait(P ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, ready);
  }
};

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += "[" + item + "] ";
  return text;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

void serve(test::LoopbackServer& server, Seen& seen) {
  server.server().Get("/main", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Interface</title><body style='background:#ffffff'>", "text/html");
  });
  // The title shows what the injected scripts left before the page's own script ran.
  server.server().Get("/module", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!doctype html><html><head><title>loading</title>
<style>html,body{margin:0;height:100%;overflow:hidden;background:#ff00ff}</style></head><body>
<iframe src="/frame" style="display:none"></iframe>
<script>
document.title = 'ready:' + (window.__injected || 'none');
document.cookie = 'shared=yes; max-age=3600; path=/';
window.open('/popup');
</script></body></html>)",
                    "text/html");
  });
  server.server().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><script>parent.__frameSaw = String(window.__injected);</script>", "text/html");
  });
  server.server().Get("/second", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>second</title><body style='background:#ff00ff'>", "text/html");
  });
  server.server().Get("/seen", [&seen](const httplib::Request& req, httplib::Response& res) {
    seen.change([&] { seen.cookies.push_back(req.get_header_value("Cookie")); });
    res.set_content("<!doctype html><title>seen</title>", "text/html");
  });
}

// Pixels of the module's colour on the screen, waited for until they are `count`; the screen is
// kept as `name` beside the screenshot the test run names.
bool screen_shows(std::size_t count, const char* name = "module-view.png") {
  const char* target = std::getenv("VL_SCREENSHOT");
  test::TempDir dir;
  const std::filesystem::path png = (target ? std::filesystem::path(target).parent_path() : dir.path()) / name;
  for (int i = 0; i < 200; ++i) {
    if (test::screenshot(png, kModuleColour).marked == count) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the screen never showed " << count << " pixels of the module's colour; last: "
                << test::screenshot(png, kModuleColour).marked;
  return false;
}

ScriptResult script_result(ModuleViews& views, Seen& seen, const std::string& label, const std::string& script) {
  std::size_t before = 0;
  seen.change([&] { before = seen.results.size(); });
  auto started = views.run_script_for_result(label, script, [&seen](ScriptResult result) {
    seen.change([&] { seen.results.push_back(std::move(result)); });
  });
  if (!started) return ScriptResult{fail("not started: " + started.error_text()), ""};
  if (!seen.wait([&] { return seen.results.size() > before; })) return ScriptResult{fail("no answer"), ""};
  std::lock_guard lock(seen.mutex);
  return seen.results.back();
}

TEST(GtkModuleViews, a_view_over_the_main_window_loads_reports_is_placed_and_closes) {
  ASSERT_TRUE(display_available()) << "run under an X server (tests/ui/with-xvfb)";
  auto desktop = load_desktop({});
  ASSERT_TRUE(desktop) << desktop.error_text();
  auto loop = (*desktop)->create_loop({});
  ASSERT_TRUE(loop);
  auto views = (*desktop)->module_views();
  ASSERT_TRUE(views);
  auto children = (*desktop)->child_webviews();
  ASSERT_TRUE(children);

  Seen seen;
  test::LoopbackServer server;
  serve(server, seen);
  server.start();

  ModuleViewOptions options;
  options.label = "module-test";
  options.url = server.url("/module");
  options.scripts = {"window.__injected = 'first';", "window.__injected += '+second';"};
  options.background = {250, 248, 244};
  options.rect = {40, 60, 300, 200};
  ModuleViewHandlers handlers{
      .load_finished = [&seen](const std::string& uri) { seen.change([&] { seen.loads.push_back(uri); }); },
      .title_changed =
          [&seen](const std::string& title, const std::string& uri) {
            seen.change([&] {
              seen.titles.push_back(title);
              seen.title_uris.push_back(uri);
            });
          },
      .new_window = [&seen](const std::string& uri) { seen.change([&] { seen.windows.push_back(uri); }); },
  };

  WebviewOptions main;
  main.label = "main";
  main.title = "vantiro log";
  main.width = 800;
  main.height = 600;
  main.url = server.url("/main");
  std::shared_ptr<Window> window;

  std::jthread worker([&] {
    // Ends the loop however the checks below end.
    struct Quit {
      MainLoop& loop;
      ~Quit() { loop.quit(0); }
    } quit{*loop};
    auto early = views->add(options, handlers);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error_text(), "Main window is not available");
    EXPECT_FALSE(views->main_window());
    loop->post([&] {
      auto opened = (*desktop)->open_webview_window(main, {});
      seen.change([&] { window = opened; });
    });
    ASSERT_TRUE(seen.wait([&] { return window != nullptr; }));

    ASSERT_TRUE(views->add(options, handlers));
    EXPECT_TRUE(views->exists("module-test"));
    EXPECT_FALSE(views->add(options, handlers)) << "a label is taken once";

    const std::string module = server.url("/module");
    ASSERT_TRUE(seen.wait([&] { return contains(seen.loads, module) && !seen.windows.empty(); }))
        << "loads " << joined(seen.loads) << "titles " << joined(seen.titles) << "windows " << joined(seen.windows);
    {
      std::lock_guard lock(seen.mutex);
      EXPECT_TRUE(contains(seen.titles, "ready:first+second")) << "both scripts ran in order before the page's own";
      EXPECT_EQ(seen.windows, std::vector<std::string>{server.url("/popup")});
    }

    // Script results with the view's address; the frame never got the injected scripts.
    struct Case {
      const char* script;
      const char* json;
    };
    for (const Case& c : {Case{"window.__frameSaw", "\"undefined\""}, Case{"void 0", "null"},
                          Case{"({a: [1, 'b']})", R"({"a":[1,"b"]})"}, Case{"document.title", "\"ready:first+second\""}}) {
      auto result = script_result(*views, seen, "module-test", c.script);
      ASSERT_TRUE(result.json) << c.script << ": " << result.json.error_text();
      EXPECT_EQ(*result.json, c.json) << c.script;
      EXPECT_EQ(result.uri, module) << c.script;
    }
    auto thrown = script_result(*views, seen, "module-test", "throw new Error('broken')");
    EXPECT_FALSE(thrown.json) << "a throwing script reports an error";
    EXPECT_EQ(thrown.uri, module);

    // Created hidden; shown and placed where asked, in logical pixels.
    EXPECT_TRUE(screen_shows(0));
    ASSERT_TRUE(views->show("module-test"));
    EXPECT_TRUE(screen_shows(300 * 200, "module-view-shown.png"));
    ASSERT_TRUE(views->place("module-test", {10, 20, 120.4, 50}));
    auto placed = views->bounds("module-test");
    ASSERT_TRUE(placed) << placed.error_text();
    EXPECT_EQ(*placed, (ViewRect{10, 20, 120.4, 50}));
    EXPECT_TRUE(screen_shows(120 * 50));
    // Showing the whole window again keeps a hidden view hidden.
    ASSERT_TRUE(views->hide("module-test"));
    EXPECT_TRUE(screen_shows(0));
    ASSERT_TRUE(window->show());
    EXPECT_TRUE(screen_shows(0));

    auto metrics = views->main_window();
    ASSERT_TRUE(metrics) << metrics.error_text();
    EXPECT_EQ(metrics->scale, 1.0);
    EXPECT_EQ(metrics->inner_width, 800);
    EXPECT_EQ(metrics->inner_height, 600);
    EXPECT_GE(metrics->outer_width, 800);
    EXPECT_EQ(metrics->main_view, (ViewRect{0, 0, 800, 600}));

    const ChildWebViewRules any_page{.allow_navigation = [](const std::string&) { return true; }, .page_loaded = {}};
    // The page's cookie reaches the server from another web view of the program; cleared, it does not.
    ASSERT_TRUE(children->add("main", {.label = "seen-1", .url = server.url("/seen"), .width = 10, .height = 10}, any_page));
    ASSERT_TRUE(seen.wait([&] { return !seen.cookies.empty(); }));
    EXPECT_NE(seen.cookies.back().find("shared=yes"), std::string::npos) << seen.cookies.back();
    ASSERT_TRUE(views->clear_browsing_data());
    ASSERT_TRUE(children->add("main", {.label = "seen-2", .url = server.url("/seen"), .width = 10, .height = 10}, any_page));
    ASSERT_TRUE(seen.wait([&] { return seen.cookies.size() >= 2; }));
    EXPECT_EQ(seen.cookies.back().find("shared=yes"), std::string::npos) << seen.cookies.back();

    ASSERT_TRUE(views->navigate("module-test", server.url("/second")));
    EXPECT_TRUE(seen.wait([&] { return contains(seen.loads, server.url("/second")) && contains(seen.titles, "second"); }));

    // A route change inside the document moves the address its answers carry.
    auto routed = script_result(*views, seen, "module-test", "history.pushState({}, '', '/second/route'); 1");
    EXPECT_EQ(routed.uri, server.url("/second/route"));

    // On the way to another origin the engine already names the next address, but the last
    // document still runs: its answers and titles carry its own address.
    test::LoopbackServer other;
    other.server().Get("/held", [&seen](const httplib::Request&, httplib::Response& res) {
      seen.change([&] { seen.held = true; });
      seen.wait([&] { return seen.released; });
      res.set_content("<!doctype html><title>held</title>", "text/html");
    });
    other.start();
    struct Release {
      Seen& seen;
      ~Release() { seen.change([&] { seen.released = true; }); }
    } release{seen};
    ASSERT_TRUE(views->navigate("module-test", other.url("/held")));
    ASSERT_TRUE(seen.wait([&] { return seen.held; }));
    auto leaving = script_result(*views, seen, "module-test", "document.title = 'leaving'; location.pathname");
    ASSERT_TRUE(leaving.json) << leaving.json.error_text();
    EXPECT_EQ(*leaving.json, "\"/second/route\"");
    EXPECT_EQ(leaving.uri, server.url("/second/route"));
    ASSERT_TRUE(seen.wait([&] { return contains(seen.titles, "leaving"); }));
    {
      std::lock_guard lock(seen.mutex);
      EXPECT_EQ(seen.title_uris.back(), server.url("/second/route")) << "the title's address";
    }
    seen.change([&] { seen.released = true; });
    ASSERT_TRUE(seen.wait([&] { return contains(seen.loads, other.url("/held")); }));
    auto arrived = script_result(*views, seen, "module-test", "document.title");
    ASSERT_TRUE(arrived.json) << arrived.json.error_text();
    EXPECT_EQ(*arrived.json, "\"held\"");
    EXPECT_EQ(arrived.uri, other.url("/held"));

    ASSERT_TRUE(views->close("module-test"));
    EXPECT_FALSE(views->exists("module-test"));
    EXPECT_FALSE(views->show("module-test"));
    EXPECT_FALSE(views->run_script_for_result("module-test", "1", [](ScriptResult) {}));
    EXPECT_FALSE(views->bounds("module-test"));
    // The label is free again.
    ASSERT_TRUE(views->add(options, handlers));
    ASSERT_TRUE(views->close("module-test"));
  });
  loop->run();
  worker.join();
}

}  // namespace
}  // namespace vl::shell
