// The posting and waiting around the desktop's file chooser, with a stand-in desktop: the chooser
// opens on the loop's thread, the caller waits there for the answer, and the dialog plugin's
// answers come from it.
#include "shell/desktop_dialogs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

#include "shell/main_loop.hpp"

namespace vl::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A main thread of its own running a headless loop; the stand-in chooser answers what the test
// queued, or keeps the dialog open when `answers` is empty.
struct Desk {
  HeadlessLoop loop;
  std::mutex mutex;
  std::vector<FileChooserOptions> shown;
  std::vector<std::thread::id> shown_on;
  std::vector<std::vector<std::string>> answers;
  std::promise<std::thread::id> main_id;
  // The thread uses `loop` and `main_id` as soon as it starts, so both are declared above it. As a
  // jthread it joins when destroyed, which needs loop.run to have returned.
  std::jthread main{[this] {
    main_id.set_value(std::this_thread::get_id());
    loop.run();
  }};
  std::shared_ptr<DesktopDialogs> dialogs = DesktopDialogs::make(
      [this](std::function<void()> fn) { loop.post(std::move(fn)); },
      [this](const FileChooserOptions& options, FileChooserDone done) {
        // The chooser runs on the loop's thread while tests read these lists from their own, so
        // both sides take the mutex. It is still held when `done` is called.
        std::lock_guard lock(mutex);
        shown.push_back(options);
        shown_on.push_back(std::this_thread::get_id());
        if (answers.empty()) return;
        auto answer = answers.front();
        answers.erase(answers.begin());
        done(std::move(answer));
      },
      main_id.get_future().get());

  // The quit has to come in this body: the members are destroyed after it, and joining `main`
  // would otherwise wait on a loop that never ends.
  ~Desk() {
    loop.quit(0);
    dialogs->close();
  }
  // Gives the default id until a chooser has been shown, which lets a test poll for the dialog's
  // opening.
  std::thread::id main_thread() {
    std::lock_guard lock(mutex);
    return shown_on.empty() ? std::thread::id() : shown_on.front();
  }
};

TEST(DesktopDialogs, the_chooser_opens_on_the_main_thread_and_its_answer_reaches_the_caller) {
  Desk d;
  // Two answers, used in order: one path, then an empty list standing for a cancelled dialog.
  // Cancelling comes back as success with no paths, not as an error.
  d.answers = {{"/home/u/legacy.db"}, {}};
  FileChooserOptions options;
  options.filters = {{"Database Files", {"db"}}};
  auto chosen = d.dialogs->choose(options);
  ASSERT_TRUE(chosen.ok()) << chosen.error_text();
  EXPECT_EQ(*chosen, std::vector<std::string>{"/home/u/legacy.db"});
  auto cancelled = d.dialogs->choose(options);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->empty());
  std::lock_guard lock(d.mutex);
  ASSERT_EQ(d.shown.size(), 2u);
  EXPECT_EQ(d.shown[0].filters.at(0).extensions, std::vector<std::string>{"db"});
  for (auto id : d.shown_on) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(d.shown_on[0], d.shown_on[1]);
}

TEST(DesktopDialogs, the_main_thread_is_refused_rather_than_left_waiting_on_itself) {
  Desk d;
  d.answers = {{"/never"}};
  std::promise<Result<std::vector<std::string>>> on_main;
  // The task refers to locals of this test, which stay alive because the test waits for the
  // promise before it leaves. choose has to return at once here, since the thread it would block
  // is the one that opens choosers.
  d.loop.post([&] { on_main.set_value(d.dialogs->choose({})); });
  auto answer = on_main.get_future().get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error_text(), kDialogOnMainThread);
  std::lock_guard lock(d.mutex);
  EXPECT_TRUE(d.shown.empty()) << "no chooser was opened";
}

TEST(DesktopDialogs, closing_ends_an_open_wait_as_cancelled_and_refuses_later_calls) {
  Desk d;  // no answers: the dialog stays open
  auto waiting = std::async(std::launch::async, [&] { return d.dialogs->choose({}); });
  // Polls for up to two seconds (200 times 10ms) until the chooser has been recorded as shown, so
  // that close below meets a wait already in progress.
  for (int i = 0; i < 200 && d.main_thread() == std::thread::id(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "the caller waits while the dialog is open";
  // The pending call ends like a cancelled dialog, ok and empty, whereas a call made after the
  // close gets an error.
  d.dialogs->close();
  auto answer = waiting.get();
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->empty());
  auto later = d.dialogs->choose({});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error_text(), kDialogsClosed);
}

TEST(DesktopDialogs, the_dialog_plugin_answers_as_the_plugin_does) {
  Desk d;
  // One answer for each case below, in the same order; a case added or moved there needs its
  // answer changed here.
  d.answers = {{"/a.wav"}, {"/a.wav", "/b.wav"}, {}, {"/out/notes.md"}};
  auto run = dialog_runner(d.dialogs);
  const json filters = json::array({{{"name", "Audio"}, {"extensions", {"wav", "mp3"}}}});
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  // The shape of the answer follows the options: a single choice is a plain string, `multiple`
  // gives an array, and an empty list becomes null. The save case asks for `multiple` too and
  // still gets a string.
  const std::vector<Case> cases = {
      {"open", {{"options", {{"title", "Import"}, {"filters", filters}, {"defaultPath", "/music"}}}}, "/a.wav"},
      {"open", {{"options", {{"multiple", true}}}}, json::array({"/a.wav", "/b.wav"})},
      {"open", {{"options", json::object()}}, nullptr},
      {"save", {{"options", {{"defaultPath", "/out/notes.md"}, {"multiple", true}}}}, "/out/notes.md"},
  };
  for (const auto& c : cases) {
    auto answer = run(c.command, c.args);
    ASSERT_TRUE(answer.ok()) << c.command << " " << c.args.dump() << ": " << answer.error_text();
    EXPECT_EQ(*answer, c.answer) << c.command << " " << c.args.dump();
  }
  {
    // The enclosing block releases the lock before the commands below run, because a chooser
    // opened by one of them would need the same mutex.
    std::lock_guard lock(d.mutex);
    ASSERT_EQ(d.shown.size(), 4u);
    EXPECT_EQ(d.shown[0].title, "Import");
    EXPECT_EQ(d.shown[0].default_path, "/music");
    ASSERT_EQ(d.shown[0].filters.size(), 1u);
    EXPECT_EQ(d.shown[0].filters[0].name, "Audio");
    EXPECT_EQ(d.shown[0].filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));
    EXPECT_TRUE(d.shown[1].multiple);
    EXPECT_EQ(d.shown[3].mode, FileChooserOptions::Mode::save);
    EXPECT_FALSE(d.shown[3].multiple) << "a save chooses one file";
  }
  // No desktop message boxes: the page shows its own.
  for (const char* command : {"message", "ask", "confirm"}) {
    auto answer = run(command, {{"message", "Sure?"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error_text(), kNoSystemDialog);
  }
}

}  // namespace
}  // namespace vl::shell
