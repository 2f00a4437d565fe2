/*
 * Runs the real program as a separate process and checks it from outside: HTTP answers, the event
 * stream, the log, exit codes and files on disk. Each test starts its own instance, or several in
 * turn, and waits for it to be ready before calling commands, except where the start itself is
 * meant to fail. Log checks about the exit come after stop(), since the lines they look for are
 * written on the way out.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "e2e/bridge/running_app.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// Joins status and body so one comparison checks both, as in "200 null". A transport failure gives
// "no answer", which matches no expected value, instead of dereferencing an empty result.
std::string answer(const httplib::Result& res) {
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

TEST(BridgeE2E, answers_commands_and_their_refusals) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  EXPECT_EQ(answer(app.call("get_onboarding_status")), "200 null");
  // An unknown command is a 422 with a JSON string as its body, the same shape as a command's own
  // error, not a 404.
  EXPECT_EQ(answer(app.call("is_rec")), R"(422 "Command is_rec not found")");
  EXPECT_EQ(answer(app.call("save_onboarding_status_cmd", R"({"status":{"version":"1.0"}})")),
            "422 \"invalid args `status` for command `save_onboarding_status_cmd`: missing field `completed`\"");
  EXPECT_EQ(answer(app.call("complete_onboarding", R"({"model":"m"})")),
            "422 \"The state `state` of command `complete_onboarding` is not registered yet\"");
  EXPECT_EQ(answer(app.call("hide_console")), R"(422 "No console window found")");
  EXPECT_EQ(answer(app.call("show_console")), R"(422 "Failed to allocate console")") << "no display, no console";
}

TEST(BridgeE2E, refuses_calls_without_token_or_from_foreign_origin_or_host) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  // A complete, valid argument, unlike the one lacking `completed` in the test above. If a refused
  // call ran after all, it could save this status, and the check for "200 null" after the loop
  // would notice.
  const std::string status = R"({"status":{"version":"1.0","completed":true,"current_step":3,)"
                             R"("model_status":{"parakeet":"a","summary":"b"},"last_updated":"t"}})";
  const std::string bearer = "Bearer " + app.token();
  // Each row spoils one thing and keeps the rest right, so a refusal can be traced to that check.
  // The first three characters of the label are the expected status: "401 no token" gives "401".
  const std::pair<const char*, httplib::Headers> refused[] = {
      {"401 no token", {{"Origin", app.origin()}}},
      {"401 wrong token", {{"Origin", app.origin()}, {"Authorization", "Bearer " + std::string(64, '0')}}},
      {"403 foreign origin", {{"Origin", "http://attacker.example"}, {"Authorization", bearer}}},
      {"403 foreign host", {{"Origin", app.origin()}, {"Authorization", bearer}, {"Host", "attacker.example:80"}}},
  };
  for (const auto& [expected, headers] : refused) {
    auto res = app.call("save_onboarding_status_cmd", status, headers);
    ASSERT_TRUE(res) << expected;
    EXPECT_EQ(std::to_string(res->status), std::string(expected).substr(0, 3)) << expected;
  }
  EXPECT_EQ(answer(app.call("get_onboarding_status")), "200 null") << "no refused call ran";
  EXPECT_FALSE(app.log().find(app.token()) != std::string::npos) << "the token never reaches the log";
}

TEST(BridgeE2E, event_emitted_by_a_command_reaches_the_open_stream) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  // Set at most once, because the receiver returns false right after setting it and that ends the
  // stream.
  std::promise<std::string> received;
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    std::string buffer;
    auto client = app.client();
    client.Get("/events?window=main", {{"Authorization", "Bearer " + app.token()}}, [&](const char* data, size_t n) {
      // A chunk may end in the middle of a frame, so the search runs over everything received so
      // far.
      buffer.append(data, n);
      connected = true;
      auto at = buffer.find("event: database-initialized");
      // The blank line has to be found after the event's name; an earlier frame's blank line does
      // not count. Returning true asks for more data.
      if (at == std::string::npos || buffer.find("\n\n", at) == std::string::npos) return true;
      // Cuts from the event's name up to the blank line, which leaves "event:
      // database-initialized\ndata: null".
      received.set_value(buffer.substr(at, buffer.find("\n\n", at) - at));
      return false;
    });
  });
  // Waits up to 2000 x 10 ms = 20 s for the first bytes. The command must come after them, or its
  // event could be sent before this stream is listening.
  for (int i = 0; i < 2000 && !connected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answer(app.call("initialize_fresh_database")), "200 null");
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "event: database-initialized\ndata: null");
  reader.join();

  // The database now exists: the exit path checkpoints and empties its write-ahead log.
  EXPECT_EQ(app.stop(), 0);
  EXPECT_NE(app.log().find("Starting database cleanup..."), std::string::npos) << app.log();
  std::error_code ec;
  auto wal = app.dir() / "appdata" / "meeting_minutes.sqlite-wal";
  // A removed file and an empty one both pass. If the size cannot be read, file_size returns the
  // largest value, which fails the check without throwing.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal, ec) == 0);
}

TEST(BridgeE2E, second_launch_hands_over_and_ends) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  // run() returns once the second process has ended, so its exit is checked while the first
  // instance is still up. The space in the path shows that it arrives as one argument.
  auto second = process::run(app.command({"/tmp/some file.m4a"}));
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_TRUE(second->success()) << second->describe() << second->err;
  // The expected text stops at "cwd: " because the folder depends on where the test is run.
  EXPECT_TRUE(app.wait_for_log("Second app instance requested (args: [\"" + RunningApp::program().string() +
                               "\", \"/tmp/some file.m4a\"], cwd: "))
      << app.log();
  EXPECT_EQ(answer(app.call("get_onboarding_status")), "200 null") << "the first instance goes on";
}

TEST(BridgeE2E, termination_runs_the_exit_path_and_removes_the_bridge_file) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  struct stat info {};
  ASSERT_EQ(::stat(app.bridge_file().c_str(), &info), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(app.stop(), 0) << app.log();
  auto log = app.log();
  auto exiting = log.find("Application exiting, cleaning up resources...");
  auto warned = log.find("AppState not available for database cleanup (likely first launch)");
  auto done = log.find("Application cleanup complete");
  // find() gives npos, the largest value, for a missing line. The two comparisons therefore fail
  // if either of the first two lines is missing, and the last condition covers the third.
  EXPECT_TRUE(exiting < warned && warned < done && done != std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(app.bridge_file()));
}

// A speech runtime that is missing, damaged or cut short stops the start with the loader's reason,
// not the first recording.
TEST(BridgeE2E, missing_or_damaged_speech_runtime_stops_the_start) {
  const auto real = binary_dir() / "bin" / "binaries/onnxruntime/libonnxruntime.so";
  struct Case {
    const char* what;
    std::string content;  // the file's bytes; none for a missing file
    bool present;
    const char* reason;
  };
  // The first 64 KiB of the real library: a genuine ELF header with most of its contents gone.
  // This is the 65536 in the expected reason.
  std::string head(64 * 1024, '\0');
  {
    std::ifstream in(real, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A shorter read would mean the library is missing or smaller than the cut, and the "cut
    // short" case would prove nothing.
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(head.size())) << real;
  }
  const std::vector<Case> cases = {
      {"missing", "", false, "the file does not exist"},
      {"garbage", std::string(4096, 'x'), true, "invalid ELF header"},
      {"cut short", head, true, "the file is damaged: 65536 bytes where its contents need"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir resources;
    // Same relative path as the real library, under a resource folder that the variable below
    // points the program to.
    const auto library = resources / "binaries/onnxruntime/libonnxruntime.so";
    if (c.present) {
      std::filesystem::create_directories(library.parent_path());
      std::ofstream(library, std::ios::binary) << c.content;
    }
    RunningApp::Options options;
    options.env = {{"VANTIRO_RESOURCE_DIR", resources.path().string()}};
    // The program should end before it writes a bridge file, so waiting for one would be
    // pointless.
    options.wait_for_bridge = false;
    RunningApp app(options);
    EXPECT_NE(app.wait_exit(20s), 0);
    auto log = app.log();
    EXPECT_NE(log.find("Failed to load ONNX Runtime from " + library.string() + ": "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    // Together with the absent bridge file, this shows that the start stopped early rather than
    // failing after setup.
    EXPECT_EQ(log.find("Application setup complete"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(app.bridge_file()));
  }
}

TEST(BridgeE2E, a_relaunch_serves_the_pages_from_the_same_origin) {
  // The pages keep their choices in the browser's storage, which belongs to the origin. At the
  // very first launch the data folder does not exist yet.
  for (const bool first_launch : {false, true}) {
    SCOPED_TRACE(first_launch ? "no data folder yet" : "data folder present");
    TempDir folders;
    RunningApp::Options options;
    // Both launches share this folder, so what the first one stores, the second can find.
    options.reuse_dir = folders.path();
    // Two levels below the temporary folder and not created here, so the program has to make the
    // whole path itself.
    const auto data = folders.path() / "fresh" / "com.vantiro.app";
    if (first_launch) options.env = {{"VANTIRO_DATA_DIR", data.string()}};
    int port = 0;
    {
      RunningApp first(options);
      ASSERT_TRUE(first.ready()) << first.log();
      port = first.port();
      EXPECT_EQ(first.stop(), 0);
      EXPECT_EQ(first.log().find("Cannot keep the bridge's port"), std::string::npos) << first.log();
    }
    if (first_launch) {
      struct stat st {};
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      // The folder the program made must be closed to everyone but its owner.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    RunningApp again(options);
    ASSERT_TRUE(again.ready()) << again.log();
    // The port is part of the origin, so a different one would cut the pages off from their stored
    // choices.
    EXPECT_EQ(again.port(), port);
  }
}

}  // namespace
}  // namespace vl::test
