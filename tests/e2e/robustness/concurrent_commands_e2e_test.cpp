// Several clients of the running program writing at once: each saves meetings, renames them,
// stores their summaries and deletes every other one. No call may be refused for a busy
// database, and afterwards every meeting reads back as its client left it, also after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWriteFor = 5s;

TEST(ConcurrentCommands, writers_at_once_lose_no_call_and_no_row) {
  TempDir kept_dir;
  std::map<std::string, std::string> titles;  // kept meeting -> its title
  {
    RunningApp::Options options;
    options.reuse_dir = kept_dir.path();
    RunningApp app(options);
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> calls{0};
    auto call = [&](const std::string& command, const nlohmann::json& args) -> std::optional<nlohmann::json> {
      ++calls;
      auto res = app.call(command, args.dump());
      if (res && res->status == 200) return nlohmann::json::parse(res->body);
      std::lock_guard lock(mutex);
      failures.push_back(command + ": " + answer(res));
      return std::nullopt;
    };
    const auto until = std::chrono::steady_clock::now() + kWriteFor;
    auto client = [&](int who) {
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const std::string title = "Client " + std::to_string(who) + " meeting " + std::to_string(n);
        auto saved = call("api_save_transcript",
                          {{"meetingTitle", "Draft"},
                           {"transcripts", {{{"id", "a"}, {"text", "Hello " + title}, {"timestamp", "00:00:01"}}}}});
        if (!saved) continue;
        const std::string id = (*saved)["meeting_id"];
        if (!call("api_save_meeting_title", {{"meetingId", id}, {"title", title}})) continue;
        if (!call("api_save_meeting_summary", {{"meetingId", id}, {"summary", {{"markdown", title}}}})) continue;
        if (n % 2 == 1) {
          call("api_delete_meeting", {{"meetingId", id}});
          continue;
        }
        std::lock_guard lock(mutex);
        titles[id] = title;
      }
    };
    {
      std::vector<std::jthread> clients;
      for (int who = 0; who < 4; ++who) clients.emplace_back(client, who);
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls.load() << " calls failed, the first: "
                                  << failures.front();
    EXPECT_GT(calls.load(), 200) << "the clients hardly overlapped";
  }

  // The stored state, read by a new start of the program as the page reads it.
  RunningApp::Options options;
  options.reuse_dir = kept_dir.path();
  RunningApp again(options);
  ASSERT_TRUE(again.ready()) << again.log();
  auto listed = again.call("api_get_meetings", "{}");
  ASSERT_TRUE(listed && listed->status == 200) << answer(listed);
  EXPECT_EQ(nlohmann::json::parse(listed->body).size(), titles.size());
  for (const auto& [id, title] : titles) {
    auto meeting = again.call("api_get_meeting", nlohmann::json{{"meetingId", id}}.dump());
    ASSERT_TRUE(meeting && meeting->status == 200) << answer(meeting);
    EXPECT_EQ(nlohmann::json::parse(meeting->body)["title"], title) << id;
    auto summary = again.call("api_get_summary", nlohmann::json{{"meetingId", id}}.dump());
    ASSERT_TRUE(summary && summary->status == 200) << answer(summary);
    const auto read = nlohmann::json::parse(summary->body);
    EXPECT_EQ(read["status"], "completed") << id;
    EXPECT_EQ(read["data"], nlohmann::json({{"markdown", title}})) << id;
  }
}

}  // namespace
}  // namespace vl::test
