// The desktop's file chooser in a real X server, answered as a person does: keys typed into the
// dialog (ctrl+L, a path, Return; or Escape). Every road reaches the one dialog: the back end's own
// choosing commands (a legacy database, a recording to import) and the dialog plugin's calls from a
// page (a file, cancelled; the recordings folder).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "e2e/bridge/running_app.hpp"
#include "support/test_env.hpp"
#include "ui/window/keyboard.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

TEST(FileChooserUi, a_path_typed_into_the_chooser_answers_the_command_and_escape_cancels) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  TempDir files;
  const auto legacy = files / "legacy.db";
  std::ofstream(legacy) << "not opened by the choice";
  RunningApp::Options options;
  options.headless = false;
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_TRUE(app.wait_for_log("Window main loaded " + app.origin() + "/index.html", 30s)) << app.log();

  // Opens the chooser titled `window` with `command` and types `path` into it. Keys that reach the
  // dialog before it is ready to take them are lost: type again until it answers, replacing what
  // the location field holds. A path that lost keys on a loaded machine names another file, and a
  // dialog that takes none is closed with Escape: pick again then.
  auto pick = [&](const char* command, const std::string& shown, const std::filesystem::path& path,
                  const std::string& window = "Open File", const std::string& body = "{}") {
    std::optional<httplib::Result> answer;
    for (int round = 0; round < 3; ++round) {
      // The command waits on its own thread while the dialog is open.
      auto chosen = std::async(std::launch::async, [&] { return app.call(command, body); });
      EXPECT_TRUE(app.wait_for_log(shown, 10s)) << app.log();
      bool answered = false;
      for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
        if (!focus_window(window, 10s) || !press_ctrl('l') || !press_ctrl('a')) break;
        std::this_thread::sleep_for(300ms);  // the location field opens
        if (!type_text(path.string())) break;
        std::this_thread::sleep_for(300ms);
        if (!press_return()) break;
        answered = chosen.wait_for(5s) == std::future_status::ready;
      }
      if (!answered) {
        if (!focus_window(window, 10s) || !press_escape() || chosen.wait_for(5s) != std::future_status::ready) break;
        answer.reset();
        (void)chosen.get();
        continue;
      }
      answer = chosen.get();
      if (!*answer || (*answer)->body.find(path.string()) != std::string::npos) break;
    }
    return answer;
  };

  auto chosen = pick("select_legacy_database_path", "File chooser shown: Open File", legacy);
  ASSERT_TRUE(chosen) << "the chooser answered\n" << app.log();
  auto& answer = *chosen;
  ASSERT_TRUE(answer) << app.log();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->body), legacy.string()) << answer->body;

  // The import's chooser: the file typed into it is checked and answered with what it is.
  const auto talk = files / "talk.wav";
  std::filesystem::copy_file(sample("jfk.wav"), talk);
  auto audio = pick("select_and_validate_audio_command", "Opening file dialog for audio import", talk);
  ASSERT_TRUE(audio) << "the chooser answered\n" << app.log();
  auto& picked = *audio;
  ASSERT_TRUE(picked) << app.log();
  ASSERT_EQ(picked->status, 200) << picked->body;
  const auto info = nlohmann::json::parse(picked->body);
  EXPECT_EQ(info["path"], talk.string());
  EXPECT_EQ(info["filename"], "talk");
  EXPECT_EQ(info["format"], "WAV");
  EXPECT_NEAR(info["duration_seconds"].get<double>(), 11.0, 0.1);

  // A page's dialog plugin call opens the same chooser; Escape answers null.
  auto cancelled = std::async(std::launch::async, [&] {
    return app.call("plugin%3Adialog%7Copen", R"({"options":{"title":"Import a recording"}})");
  });
  ASSERT_TRUE(app.wait_for_log("File chooser shown: Import a recording", 10s)) << app.log();
  bool answered = false;
  for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
    ASSERT_TRUE(focus_window("Import a recording", 10s)) << "the chooser is on the screen";
    ASSERT_TRUE(press_escape());
    answered = cancelled.wait_for(5s) == std::future_status::ready;
  }
  ASSERT_TRUE(answered) << app.log();
  auto none = cancelled.get();
  ASSERT_TRUE(none) << app.log();
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "null");

  // The recordings folder's chooser from the settings page: a folder typed into it is the answer.
  const auto meetings = files / "Meetings";
  std::filesystem::create_directory(meetings);
  auto folder = pick("plugin%3Adialog%7Copen", "File chooser shown: Choose the recordings folder", meetings,
                     "Choose the recordings folder", R"({"options":{"title":"Choose the recordings folder","directory":true}})");
  ASSERT_TRUE(folder) << "the chooser answered\n" << app.log();
  auto& chosen_folder = *folder;
  ASSERT_TRUE(chosen_folder) << app.log();
  EXPECT_EQ(chosen_folder->status, 200);
  EXPECT_EQ(nlohmann::json::parse(chosen_folder->body), meetings.string()) << chosen_folder->body;
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
