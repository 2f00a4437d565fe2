// Every dictation command answers from the program itself, also without a display (no global
// shortcuts, no overlay): each call ends with a result or its own error, never "not found".
#include <gtest/gtest.h>

#include "e2e/bridge/running_app.hpp"

namespace vl::test {
namespace {

// One program serves the whole table, so state carries over from row to row and the order matters.
// The restore row adds the history entry that the edit and delete rows then address by the same
// id; moved ahead of it, they would have nothing to work on.
TEST(DictationCommandsE2e, every_dictation_command_answers_without_a_display) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  // A JSON object that is pasted into the restore call's arguments as the value of "entry", so it
  // must stay valid JSON by itself.
  const std::string entry =
      R"({"id":"4f7c5b3e-1d2a-4b6c-9e8f-0a1b2c3d4e5f","createdAt":"2026-12-18T04:20:00+00:00","rawText":"hi",)"
      R"("text":"hi","durationSeconds":1.0,"transcribeMs":5,"appName":"gedit","language":"en"})";
  // Command, arguments, and the answer expected (empty: any answer but "not found").
  const std::vector<std::tuple<std::string, std::string, std::string>> calls = {
      {"dictation_get_settings", "{}", ""},
      {"dictation_save_settings", R"({"settingsInput":{"enabled":false,"shortcut":"CmdRight"}})", ""},
      {"dictation_toggle", "{}", "null"},
      {"dictation_resume_shortcut", "{}", "null"},
      {"dictation_suspend_shortcut", "{}", R"("Dictation hotkey backend is not running")"},
      {"dictation_request_permission", "{}", "null"},
      {"dictation_has_permission", "{}", "true"},
      {"dictation_cancel", "{}", "null"},
      {"dictation_is_active", "{}", "false"},
      {"dictation_hotkey_running", "{}", "false"},
      {"dictation_restore_history", R"({"entry":)" + entry + "}", "null"},
      {"dictation_history", "{}", ""},
      {"dictation_edit_history", R"({"id":"4f7c5b3e-1d2a-4b6c-9e8f-0a1b2c3d4e5f","text":"hello","restore":false})",
       "null"},
      {"dictation_delete_history", R"({"id":"4f7c5b3e-1d2a-4b6c-9e8f-0a1b2c3d4e5f"})", "null"},
      {"dictation_save_replacement", R"({"heard":"jason","corrected":"JSON"})", "null"},
      {"dictation_delete_replacement", R"({"id":"0b7e6c1a-58c4-4bd4-9a38-2f2f1d2b3c4d"})", ""},
      {"dictation_status", "{}", R"({"state":"idle"})"},
      {"dictation_dismiss", "{}", "null"},
      {"dictation_copy", R"({"text":"two\nlines"})", ""},
      {"dictation_capabilities", "{}", ""},
      {"dictation_speech_settings", "{}", R"("This integration is available on macOS")"},
  };
  for (const auto& [command, args, expected] : calls) {
    SCOPED_TRACE(command);
    auto answer = app.call(command, args);
    // Fails just when no HTTP answer came back, for instance because the program died; a command's
    // own error still counts as an answer.
    ASSERT_TRUE(answer) << app.log();
    EXPECT_EQ(answer->body.find("not found"), std::string::npos) << answer->body;
    if (!expected.empty()) {
      // Compares the body alone, not the status. Errors arrive as JSON strings, which is why their
      // expected texts carry quotes while null, true and false do not.
      EXPECT_EQ(answer->body, expected);
    }
  }
  // A clean exit shows that none of the calls above left the program unable to shut down.
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
