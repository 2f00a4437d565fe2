// A dictation take as a person makes one: the shortcut held down with XTest while speech plays
// into the virtual microphone, the overlay receiving the partial text and the level, the release
// giving the final text; Escape cancels a take.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "ui/dictation_take/take_launch.hpp"
#include "ui/dictation_desktop/x_keyboard.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

const std::vector<unsigned long> kShortcut = {XK_Control_L, XK_Alt_L, XK_d};

// Dictation on in English with the formal tone everywhere; the model hears "hello world.".
std::filesystem::path prepared_launch(const TempDir& dir) {
  return dictation_launch(
      dir,
      {{"streaming", true}, {"autoInsert", true}, {"language", "en"},
       {"styles", {{"work", "formal"}, {"email", "formal"}, {"personal", "formal"}, {"other", "formal"}}}},
      {"<unk>", ws("hello"), ws("world"), ".", ws("vant"), "iro", "<blk>"}, {{0, 6, 1, 1}, {1, 1, 2, 1}, {2, 2, 3, 1}});
}

// The program with dictation prepared, its shortcut bound, its model warm and its overlay loaded.
std::unique_ptr<RunningApp> ready_for_a_take(const TempDir& dir) {
  RunningApp::Options options;
  options.headless = false;
  options.reuse_dir = prepared_launch(dir);
  auto app = std::make_unique<RunningApp>(options);
  EXPECT_TRUE(app->ready()) << app->log();
  EXPECT_TRUE(app->wait_for_log("Dictation hotkey bound: Ctrl+Alt+D", 60s)) << app->log();
  EXPECT_TRUE(app->wait_for_log("Dictation: speech model warm in", 60s)) << app->log();
  EXPECT_TRUE(app->wait_for_log("Window dictation-pill loaded", 60s)) << app->log();
  return app;
}

bool has(const std::vector<EventStream::Event>& events, const std::string& name) {
  return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
}

TEST(DictationTake, a_held_shortcut_dictates_and_escape_cancels) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  TempDir dir;
  auto running = ready_for_a_take(dir);
  ASSERT_FALSE(HasFailure());
  RunningApp& app = *running;
  EventStream main(app);
  EventStream pill(app, "dictation-pill");
  XClient x;

  x.press(kShortcut);
  auto started = main.until("dictation-started");
  ASSERT_TRUE(has(started, "dictation-started")) << app.log();
  EXPECT_EQ(app.call("dictation_is_active")->body, "true");
  auto speech = speak(dir, "hello world, this is a dictated sentence for the test");
  ASSERT_TRUE(speech);
  auto partials = pill.until("dictation-partial", "dictation-", 60s);
  ASSERT_TRUE(has(partials, "dictation-partial")) << app.log();
  EXPECT_TRUE(has(partials, "dictation-level"));
  ASSERT_TRUE(speech->wait(30s));
  // The cadence of the overlay's partial text while the speech played, as a figure.
  const auto partial_times = pill.arrival_times("dictation-partial");
  if (partial_times.size() >= 2) {
    const auto span = std::chrono::duration<double, std::milli>(partial_times.back() - partial_times.front()).count();
    std::printf("partial text: %zu more updates while speaking, one every %.0f ms\n", partial_times.size(),
                span / static_cast<double>(partial_times.size() - 1));
  }
  x.release(kShortcut);

  auto finished = main.until("dictation-result", "dictation-");
  ASSERT_TRUE(has(finished, "dictation-result")) << app.log();
  const auto& result = std::find_if(finished.begin(), finished.end(), [](const auto& e) {
                         return e.first == "dictation-result";
                       })->second;
  // The text chain ran: the formal tone gives the take its capital.
  EXPECT_EQ(result["text"].get<std::string>().rfind("Hello world", 0), 0u) << result.dump();
  EXPECT_EQ(app.call("dictation_is_active")->body, "false");

  // Escape during a take ends it without a result. A press while the last take still shows its
  // result and lets its keys go is ignored, on a busy machine for a while: press again then.
  bool again = false;
  for (int attempt = 0; attempt < 4 && !again; ++attempt) {
    x.press(kShortcut);
    again = has(main.until("dictation-started", "dictation-", 5s), "dictation-started");
    if (!again) x.release(kShortcut);
  }
  ASSERT_TRUE(again) << app.log();
  x.tap({XK_Escape});
  auto cancelled = main.until("dictation-cancelled", "dictation-");
  EXPECT_TRUE(has(cancelled, "dictation-cancelled")) << app.log();
  x.release(kShortcut);
  EXPECT_FALSE(has(main.until("dictation-result", "dictation-", 2s), "dictation-result"));
  EXPECT_EQ(app.stop(), 0) << app.log();
}

// Quitting while a take listens and transcribes: the program is gone within five seconds, with no
// owner holding the exit up.
TEST(DictationTake, quitting_during_a_take_exits_within_five_seconds) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  TempDir dir;
  auto running = ready_for_a_take(dir);
  ASSERT_FALSE(HasFailure());
  RunningApp& app = *running;
  EventStream main(app);
  EventStream pill(app, "dictation-pill");
  XClient x;
  x.press(kShortcut);
  ASSERT_TRUE(has(main.until("dictation-started"), "dictation-started")) << app.log();
  auto speech = speak(dir, "hello world, this is a dictated sentence for the test");
  ASSERT_TRUE(speech);
  ASSERT_TRUE(has(pill.until("dictation-partial", "dictation-", 60s), "dictation-partial")) << app.log();

  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(app.stop(), 0) << app.log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
  std::printf("[ quit    ] dictation take: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 5s) << app.log();
  EXPECT_EQ(app.log().find("ending the process"), std::string::npos) << app.log();
  x.release(kShortcut);
  speech->wait(30s);
}

}  // namespace
}  // namespace vl::test
