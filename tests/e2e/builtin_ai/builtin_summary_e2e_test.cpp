// A summary with the built-in model through the real program and the real runner: a generated model
// under the catalogue's file name in the models folder, the summary asked for over the bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "tiny_gguf.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The program's children whose name is `name`.
std::vector<int> children_named(int pid, const std::string& name) {
  // The kernel lists a child under the thread that started it, so the walk goes over every task of
  // the process, not just the main thread. If the process is gone, `ec` takes the error, the loop
  // has no entries and the result is empty.
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) {
      // A child that ends between the two reads leaves `got` empty and so matches no name. The
      // kernel cuts `comm` to 15 characters; "llama-helper" has 12 and fits.
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string got;
      std::getline(comm, got);
      if (got == name) out.push_back(child);
    }
  }
  return out;
}

// The /proc entry stays until a dead process is reaped, so false means ended and reaped, while a
// zombie still counts as alive.
bool alive(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Null stands for no answer at all; a body that is not JSON gives a discarded value instead of an
// exception.
json body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

class BuiltinSummary : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The program is already up at this
  // point, since the constructor of `app_` started it, so the model file appears under a running
  // program.
  void SetUp() override {
    ASSERT_TRUE(app_.ready()) << app_.log();
    for (const auto& [command, args] : {std::pair{"initialize_fresh_database", "{}"},
                                        std::pair{"complete_onboarding", R"({"model":"gemma3:1b"})"}}) {
      auto r = app_.call(command, args);
      ASSERT_TRUE(r && r->status == 200) << command << ": " << (r ? r->body : "no answer") << app_.log();
    }
    const fs::path models = app_.dir() / "appdata" / "models" / "summary";
    fs::create_directories(models);
    tiny_gguf::Options options;
    options.context = 32768;  // the catalogue entry asks for it; the summary prompt needs it
    // The tests look for "All good."; the last piece stands behind the end-of-turn piece, past the
    // point where the answer is over.
    options.script = {"# Weekly Sync", "\n\n", "## Summary", "\n", "All good.", "<end_of_turn>", " never"};
    std::string error;
    const fs::path file = models / "gemma-3-1b-it-Q8_0.gguf";
    ASSERT_TRUE(tiny_gguf::write(file.string(), options, error)) << error;
    // Growing the file to 1019 * 1048576 = 1068498944 bytes adds a hole that reads as zeros and
    // takes almost no disk space. It has to come after the write, which makes the file.
    fs::resize_file(file, 1019ull << 20);  // the catalogue's size, sparse
  }

  // Starts the summary, then polls every 50 ms for up to a minute. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  json summarise(const std::string& meeting_id) {
    auto started = app_.call("api_process_transcript",
                             json{{"text", "Anna: We ship on Friday."}, {"model", "builtin-ai"}, {"modelName", "gemma3:1b"},
                                  {"meetingId", meeting_id}, {"templateId", "standard_meeting"}}
                                 .dump());
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json status = body(app_.call("api_get_summary", json{{"meetingId", meeting_id}}.dump()));
      const std::string state = status.value("status", "");
      // A status other than the two running ones ends the wait, a missing one included. At the
      // deadline the unfinished status is returned as it is, so the caller's comparison fails and
      // shows it.
      if ((state != "pending" && state != "processing") || std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string save_meeting() {
    json segments = json::array({json{{"id", "s0"}, {"text", "We ship on Friday."}, {"timestamp", "t0"},
                                      {"audio_start_time", 0}, {"audio_end_time", 2}, {"duration", 2},
                                      {"speaker", "Anna"}, {"word_timings", nullptr}}});
    auto saved = app_.call("api_save_transcript",
                           json{{"meetingTitle", "Untitled"}, {"transcripts", segments}, {"folderPath", nullptr}}.dump());
    EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
    // An answer without the id gives "", which the first test checks for before it goes on.
    return body(saved).value("meeting_id", "");
  }

  static RunningApp::Options options() {
    RunningApp::Options o;
    o.env = {{"LLAMA_HELPER_THREADS", "1"}};
    return o;
  }
  // gtest builds a new fixture for each test, so each gets its own program and folders, and the
  // destructor stops the program even after a failed check.
  RunningApp app_{options()};
};

TEST_F(BuiltinSummary, runs_through_the_runner_and_the_runner_ends_with_new_settings_and_at_exit) {
  const std::string id = save_meeting();
  ASSERT_FALSE(id.empty());
  json status = summarise(id);
  ASSERT_EQ(status["status"], "completed") << status.dump() << app_.log();
  EXPECT_NE(status["data"]["markdown"].get<std::string>().find("All good."), std::string::npos) << status.dump();
  EXPECT_TRUE(app_.wait_for_log("Generation completed:")) << app_.log();
  auto runners = children_named(app_.pid(), "llama-helper");
  ASSERT_EQ(runners.size(), 1u) << "one runner serves the summary and its action items";

  // New summary settings retire the runner; the next summary starts another.
  auto saved = app_.call("api_save_model_config",
                         R"({"provider":"builtin-ai","model":"gemma3:1b","whisperModel":"large-v3","apiKey":null})");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  EXPECT_TRUE(app_.wait_for_log("Detaching sidecar manager for graceful shutdown")) << app_.log();
  // The log line comes before the process is gone, so up to 500 * 10 ms = 5 s are allowed for it
  // to disappear.
  for (int i = 0; i < 500 && alive(runners[0]); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(runners[0]));
  ASSERT_EQ(summarise(id)["status"], "completed");
  // The pids are read again because the second summary has a new runner; a size of one also shows
  // that the old one is not left beside it.
  runners = children_named(app_.pid(), "llama-helper");
  ASSERT_EQ(runners.size(), 1u);

  // Zero means the program ended by itself after SIGTERM; stop() answers -1 when it had to kill
  // it. It also joins the log reader, so the log searched below is complete.
  EXPECT_EQ(app_.stop(), 0);
  EXPECT_FALSE(alive(runners[0])) << "the exit stops the runner";
  EXPECT_NE(app_.log().find("Cleaning up sidecar..."), std::string::npos);
}

TEST_F(BuiltinSummary, a_missing_model_fails_the_summary_with_the_download_hint) {
  // Takes away the file SetUp has just written. The start of the summary is still answered with
  // 200, and the failure shows in the polled status.
  fs::remove_all(app_.dir() / "appdata" / "models");
  const std::string id = save_meeting();
  json status = summarise(id);
  EXPECT_EQ(status["status"], "failed") << status.dump();
  EXPECT_NE(status["error"].get<std::string>().find("Please download the model 'gemma3:1b' first."), std::string::npos)
      << status.dump();
}

}  // namespace
}  // namespace vl::test
