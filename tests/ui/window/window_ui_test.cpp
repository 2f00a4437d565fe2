// The main window in a real X server: it opens and loads the stored home page, whose script calls
// the back end over the bridge, and a screenshot shows it drawn. Without a database the home page
// is the first-launch flow, which sets up the library; after set-up it is the recorder.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bridge/running_app.hpp"
#include "ui/window/screenshot.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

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

// A launch in the window on folders whose first launch an earlier launch completed.
RunningApp::Options in_the_window_after_first_launch(const std::filesystem::path& folders) {
  complete_first_launch(folders);
  RunningApp::Options options;
  options.headless = false;
  options.reuse_dir = folders;
  return options;
}

// What shows a page drawn, not just its frame: an area of one colour of the light theme.
struct Mark {
  std::uint32_t colour;
  std::size_t pixels;
  const char* what;
};
// The recorder's primary button, filled with the accent colour: a button's worth is far more than
// the accent-coloured text of the page links.
constexpr Mark kPrimaryButton{0x1d3d8f, 2000, "the page's primary button is drawn"};
// The first launch's chosen way of transcribing, on the notice background.
constexpr Mark kChosenOption{0xe8eefc, 20000, "the chosen way of transcribing is drawn"};

// The window drawn with its main control, saved as `name` beside the screenshot the test run names.
void expect_drawn(const std::string& name, const Mark& mark) {
  const char* target = std::getenv("VL_SCREENSHOT");
  TempDir dir;
  const std::filesystem::path png = (target ? std::filesystem::path(target).parent_path() : dir.path()) / name;
  // The first frames may still be empty: the page is drawn shortly after its answers arrive.
  Screen seen;
  for (int i = 0; i < 100 && (seen.colours < 8 || seen.marked < mark.pixels); ++i) {
    std::this_thread::sleep_for(100ms);
    seen = screenshot(png, mark.colour);
  }
  EXPECT_GE(seen.colours, 8u) << "the screen shows more than a blank window";
  EXPECT_GE(seen.marked, mark.pixels) << mark.what;
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

TEST(MainWindowUi, opens_the_page_which_reaches_the_back_end) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  TempDir folders;
  RunningApp app(in_the_window_after_first_launch(folders.path()));
  ASSERT_TRUE(app.ready()) << app.log();

  ASSERT_TRUE(app.wait_for_log("Window main loaded " + app.origin() + "/index.html", 30s)) << app.log();
  // The page's own script tells the back end its language through the bridge.
  ASSERT_TRUE(app.wait_for_log("Setting UI locale to: ", 30s)) << app.log();
  EXPECT_EQ(app.log().find(app.token()), std::string::npos) << "the token never reaches the log";
  expect_drawn("main-window.png", kPrimaryButton);
  EXPECT_EQ(app.stop(), 0) << app.log();
}

// The processes below `pid` whose name begins with `name`.
std::vector<int> descendants_named(int pid, const std::string& name) {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string file = entry.path().filename();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(file));
    names[std::stoi(file)] = line.substr(open + 1, close - open - 1);
  }
  std::vector<int> found, todo{pid};
  while (!todo.empty()) {
    const int at = todo.back();
    todo.pop_back();
    for (int child : children[at]) {
      if (names[child].rfind(name, 0) == 0) found.push_back(child);
      todo.push_back(child);
    }
  }
  return found;
}

TEST(MainWindowUi, a_page_whose_web_process_ends_is_opened_again) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  TempDir folders;
  RunningApp app(in_the_window_after_first_launch(folders.path()));
  ASSERT_TRUE(app.ready()) << app.log();
  const std::string page = app.origin() + "/index.html";
  // The recorder asks for the transcription set-up once it runs.
  const std::string asked = "api_get_transcript_config called";
  ASSERT_TRUE(app.wait_for_log_after("Window main loaded " + page, asked, 30s)) << app.log();

  // What a crash of the engine's web process looks like to the window.
  std::vector<int> web;
  for (int i = 0; i < 300 && web.empty(); ++i) {
    web = descendants_named(app.pid(), "WebKitWebProces");
    if (web.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(web.empty()) << "no web process under the program";
  for (int pid : web) ::kill(pid, SIGKILL);

  const std::string ended = "Window main's page stopped: its web process crashed; opening " + page + " again";
  ASSERT_TRUE(app.wait_for_log(ended, 30s)) << app.log();
  ASSERT_TRUE(app.wait_for_log_after(ended, "Window main loaded " + page, 30s)) << app.log();
  ASSERT_TRUE(app.wait_for_log_after(ended, asked, 30s)) << "the page runs and reaches the back end again\n" << app.log();
  expect_drawn("main-window-opened-again.png", kPrimaryButton);
  EXPECT_EQ(app.log().find(app.token()), std::string::npos) << "the token never reaches the log";
  EXPECT_EQ(app.stop(), 0) << app.log();
}

TEST(MainWindowUi, first_launch_in_the_window_sets_up_the_library) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  RunningApp::Options options;
  options.headless = false;
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();

  ASSERT_TRUE(app.wait_for_log("Window main loaded " + app.origin() + "/index.html", 30s)) << app.log();
  ASSERT_TRUE(app.wait_for_log("Fresh database initialized successfully with default models", 30s)) << app.log();
  EXPECT_TRUE(std::filesystem::exists(app.dir() / "appdata" / "meeting_minutes.sqlite"));
  expect_drawn("main-window-first-launch.png", kChosenOption);
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
