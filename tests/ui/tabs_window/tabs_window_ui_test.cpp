// Eight tabs of the window's own web engine: WebKitGTK views of one web context, so that they share
// its connections per host as the pages of the program's window do, shown side by side under a
// virtual X server and moving through every page of the main window again and again at once. Every
// page of every tab shows what it read from the program, none after a stall of 30 s (a page whose
// web process crashed under it is loaded again in a new one, its time running on); the
// load times (p50, p99, slowest, and one lone tab's p99 from the same run) are printed.
// VL_TAB_ROUNDS sets the rounds per tab (5 here; 50 for a long run by hand).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/bridge/running_app.hpp"
#include "support/stall_guard.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

constexpr int kTabs = 8;

// Each page and what shows that its data is there, checked in the page at every change of it.
struct PageCheck {
  const char* path;
  const char* shown;
};
constexpr PageCheck kPages[] = {
    {"/index.html", "[...document.querySelectorAll('option')].some((o) => o.textContent.includes('VirtualMic'))"},
    {"/meetings.html", "document.body.textContent.includes('3 meetings.')"},
    {"/calendar.html", "[...document.querySelectorAll('a')].some((a) => a.textContent === 'Settings \\u2192 Account')"},
    {"/inbox.html", "signInShown()"},
    {"/chat.html", "signInShown()"},
    {"/tasks.html", "signInShown()"},
    {"/time.html", "signInShown()"},
    {"/settings.html#recordings",
     "[...document.querySelectorAll('input')].some((i) => i.labels?.[0]?.textContent === 'Recordings folder' && i.value !== '')"},
    {"/settings.html#transcription",
     "[...document.querySelectorAll('li')].some((l) => l.getAttribute('aria-label') === 'Whisper Tiny')"},
};

// Installed in every page before its own script: tells the test once the page shows its data.
std::string watch_script() {
  std::string checks;
  for (const PageCheck& page : kPages) {
    const std::string path = page.path;
    checks += "  [" + nlohmann::json(path).dump() + ", () => " + page.shown + "],\n";
  }
  return "(() => {\n"
         "const signInShown = () => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Sign in with your browser');\n"
         "const checks = new Map([\n" + checks + "]);\n"
         "const here = () => checks.get(location.pathname + location.hash) ?? checks.get(location.pathname);\n"
         "let told = false;\n"
         "const look = () => {\n"
         "  const shown = here();\n"
         "  if (told || !shown || !document.body || !shown()) return;\n"
         "  told = true;\n"
         "  window.webkit.messageHandlers.shown.postMessage(location.pathname + location.hash);\n"
         "};\n"
         "new MutationObserver(look).observe(document, {subtree: true, childList: true, attributes: true, characterData: true});\n"
         // Another view of the same page is only its fragment apart: it is told of again.
         "addEventListener('hashchange', () => { told = false; look(); });\n"
         "})();\n";
}

double percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(std::max(0.0, std::ceil(p / 100 * static_cast<double>(sorted.size())) - 1));
  return sorted[std::min(sorted.size() - 1, at)];
}

struct Tab;

// The tabs, the times their pages took and what went wrong, driven from GTK's main loop.
struct TabRun {
  std::string origin;
  std::string first_url;  // with the token in its fragment, as the window opens it
  int rounds = 1;
  std::vector<double> times;
  std::vector<std::string> slow;
  std::vector<std::string> crashes;  // of the engine's web process
  int running = 0;
  GMainLoop* loop = nullptr;
};

struct Tab {
  TabRun* run = nullptr;
  int n = 0;
  WebKitWebView* view = nullptr;
  std::size_t step = 0;  // loads done after the first
  std::string waiting_for;
  gint64 began = 0;
  // What a page that never showed its data showed instead; shared with the answer that tells it,
  // which may come after the tab is gone.
  std::shared_ptr<std::string> seen = std::make_shared<std::string>();

  std::size_t steps() const { return static_cast<std::size_t>(run->rounds) * std::size(kPages); }

  void next() {
    if (step == steps()) {
      if (--run->running == 0) g_main_loop_quit(run->loop);
      return;
    }
    const std::size_t round = step / std::size(kPages), i = step % std::size(kPages);
    // Each tab starts its round at another page, so that all pages are open at once.
    const PageCheck& page = kPages[(i + static_cast<std::size_t>(n) + round) % std::size(kPages)];
    waiting_for = page.path;
    began = g_get_monotonic_time();
    webkit_web_view_load_uri(view, (run->origin + page.path).c_str());
  }

  void shown(const std::string& where) {
    if (where != waiting_for) return;  // the first page, or a page left before it was told
    const double took = static_cast<double>(g_get_monotonic_time() - began) / 1000.0;
    run->times.push_back(took);
    if (took > 1000) run->slow.push_back("tab " + std::to_string(n) + " " + where + ": " + std::to_string(int(took)) + " ms");
    ++step;
    next();
  }
};

void on_shown(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* tab = static_cast<Tab*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  const std::string where = text ? text : "";
  g_free(text);
  if (tab->waiting_for.empty() && where == "/index.html") return tab->next();
  tab->shown(where);
}

// Runs `count` tabs for `rounds` rounds each; answers the times their pages took.
TabRun run_tabs(RunningApp& app, int count, int rounds, GtkWidget* grid) {
  TabRun run;
  run.origin = app.origin();
  run.first_url = app.origin() + "/index.html#token=" + app.token();
  run.rounds = rounds;
  run.loop = g_main_loop_new(nullptr, FALSE);
  std::vector<Tab> tabs(static_cast<std::size_t>(count));
  const std::string script = watch_script();
  for (int n = 0; n < count; ++n) {
    Tab& tab = tabs[static_cast<std::size_t>(n)];
    tab.run = &run;
    tab.n = n;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* watch = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
    g_signal_connect(content, "script-message-received::shown", G_CALLBACK(on_shown), &tab);
    webkit_user_content_manager_register_script_message_handler(content, "shown");
    // One context for all, as one window's pages share one.
    tab.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    // A page that failed to load, or a web process that ended, is told at once.
    g_signal_connect(tab.view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
      auto* tab = static_cast<Tab*>(data);
      tab->seen = std::make_shared<std::string>(std::string("load of ") + uri + " failed: " + error->message);
      return FALSE;
    }), &tab);
    // The engine's own web process may crash now and then (seen on the calendar page); the page
    // is loaded again, its time running on, and the crash is counted in the figures.
    g_signal_connect(tab.view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
      auto* tab = static_cast<Tab*>(data);
      tab->seen = std::make_shared<std::string>(reason == WEBKIT_WEB_PROCESS_CRASHED ? "its web process crashed"
                                                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "its web process ran out of memory"
                                                                                                     : "its web process was ended");
      tab->run->crashes.push_back("tab " + std::to_string(tab->n) + " at " + tab->waiting_for + ": " + *tab->seen);
      g_idle_add([](gpointer data) {
        auto* tab = static_cast<Tab*>(data);
        const std::string again = tab->waiting_for.empty() ? tab->run->first_url : tab->run->origin + tab->waiting_for;
        webkit_web_view_load_uri(tab->view, again.c_str());
        return G_SOURCE_REMOVE;
      }, tab);
    }), &tab);
    gtk_widget_set_size_request(GTK_WIDGET(tab.view), 320, 400);
    gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(tab.view), n % 4, n / 4, 1, 1);
    gtk_widget_show(GTK_WIDGET(tab.view));
    ++run.running;
  }
  // No tab may hang the run: past this each tab still waiting says what its page shows, and the
  // loop ends with the pages done so far.
  struct Stop {
    TabRun* run;
    std::vector<Tab>* tabs;
    bool fired = false;
  } stop{&run, &tabs};
  const guint limit = g_timeout_add_seconds(static_cast<guint>(std::max(200, rounds * 40)), [](gpointer data) {
    auto* stop = static_cast<Stop*>(data);
    stop->fired = true;
    for (Tab& tab : *stop->tabs) {
      if (tab.step == tab.steps()) continue;
      const char* look =
          "location.href + ' (' + document.readyState + '): ' + (document.body ? document.body.innerText.slice(0, 600) : '(no body)') +"
          " ' | loaded: ' + performance.getEntriesByType('resource').map((e) => e.name.replace(location.origin, '') + ' ' + Math.round(e.duration)).join(', ')";
      webkit_web_view_evaluate_javascript(tab.view, look, -1, nullptr, nullptr, nullptr, [](GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<std::string>> seen(static_cast<std::shared_ptr<std::string>*>(data));
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
          char* text = jsc_value_to_string(value);
          **seen += std::string(" showing ") + (text ? text : "");
          g_free(text);
          g_object_unref(value);
        }
      }, new std::shared_ptr<std::string>(tab.seen));
    }
    g_timeout_add_seconds(3, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, stop->run->loop);
    return G_SOURCE_REMOVE;
  }, &stop);
  // The first page takes the token from its address; each tab keeps it for the others.
  for (Tab& tab : tabs) webkit_web_view_load_uri(tab.view, run.first_url.c_str());
  g_main_loop_run(run.loop);
  if (!stop.fired) g_source_remove(limit);
  for (Tab& tab : tabs) {
    if (tab.step != tab.steps()) {
      const char* uri = webkit_web_view_get_uri(tab.view);
      run.slow.push_back("tab " + std::to_string(tab.n) + " stopped at " + tab.waiting_for + " (view at " + (uri ? uri : "nothing") +
                         (webkit_web_view_is_loading(tab.view) ? ", loading" : "") + "): " + *tab.seen);
    }
    gtk_widget_destroy(GTK_WIDGET(tab.view));
  }
  g_main_loop_unref(run.loop);
  run.loop = nullptr;
  return run;
}

void save_meeting(RunningApp& app, const std::string& title) {
  nlohmann::json lines = nlohmann::json::array();
  const char* said[][2] = {{"Anna", "The quarterly budget review is on track."}, {"Bob", "Anna sends the report on Friday."}};
  for (int i = 0; i < 2; ++i) {
    lines.push_back({{"id", "seg_" + std::to_string(i)}, {"text", said[i][1]}, {"timestamp", "t" + std::to_string(i)},
                     {"audio_start_time", i * 3}, {"audio_end_time", i * 3 + 2.5}, {"duration", 2.5},
                     {"speaker", said[i][0]}, {"word_timings", nullptr}});
  }
  nlohmann::json body = nlohmann::json::object();
  body["meetingTitle"] = title;
  body["transcripts"] = lines;
  body["folderPath"] = nullptr;
  auto answer = app.call("api_save_transcript", body.dump());
  ASSERT_TRUE(answer && answer->status == 200) << title << ": " << (answer ? answer->body : "no answer");
}

TEST(TabsWindowUi, eight_tabs_of_the_window_engine_show_every_page_with_its_data) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const char* rounds_env = std::getenv("VL_TAB_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 5;

  RunningApp::Options options;
  // Nothing beyond loopback: the account's and the model server's addresses lead nowhere.
  options.env = {{"VANTIRO_API_BASE_URL", "http://127.0.0.1:9"}, {"VANTIRO_OLLAMA_ENDPOINT", "http://127.0.0.1:9"}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  for (const auto& [command, body] : {std::pair{"initialize_fresh_database", "{}"},
                                      std::pair{"complete_onboarding", R"({"model":"gemma4:e4b"})"}}) {
    auto answer = app.call(command, body);
    ASSERT_TRUE(answer && answer->status == 200) << command << ": " << (answer ? answer->body : "no answer");
  }
  for (const char* title : {"Budget review", "Design sync", "Hiring plan"}) save_meeting(app, title);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(window), grid);
  gtk_widget_show_all(window);

  const TabRun alone = run_tabs(app, 1, 2, grid);
  ASSERT_EQ(alone.times.size(), 2 * std::size(kPages)) << app.log();
  const double alone_p99 = percentile(alone.times, 99);

  // How fast the pages come is printed, not asserted: a loaded machine slows every tab alike.
  // What is asserted is that every page of every tab shows its data, none after a stall.
  const std::size_t loads = static_cast<std::size_t>(kTabs * rounds) * std::size(kPages);
  TabRun tabs = run_tabs(app, kTabs, rounds, grid);
  gtk_widget_destroy(window);
  ASSERT_EQ(tabs.times.size(), loads)
      << "every page of every tab showed its data\n" << [&] {
           std::string all;
           for (const auto& s : tabs.slow) all += s + "\n";
           return all;
         }();
  const double p50 = percentile(tabs.times, 50), p99 = percentile(tabs.times, 99);
  const double slowest = *std::max_element(tabs.times.begin(), tabs.times.end());
  std::printf("%zu page loads in %d tabs of the window engine: p50 %.0f ms, p99 %.0f ms, slowest %.0f ms; one tab alone: p99 %.0f ms; "
              "web process crashes: %zu\n", tabs.times.size(), kTabs, p50, p99, slowest, alone_p99, alone.crashes.size() + tabs.crashes.size());
  for (const auto& crash : tabs.crashes) std::printf("  %s\n", crash.c_str());
  EXPECT_LT(slowest, 30000.0 * kStallFactor) << "a page stalled";
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
