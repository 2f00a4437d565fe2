// Quitting the real program while a summary and an Ollama pull wait on stalled loopback peers: it
// exits promptly and both end as cancelled instead of running on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>

#include "e2e/bridge/running_app.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

std::string query_one(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_ROW && sqlite3_column_text(statement, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      else if (step == SQLITE_DONE)
        out = "";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return out;
}

TEST(QuitE2E, quit_ends_a_stalled_summary_and_pull_as_cancelled_within_five_seconds) {
  FakeServer ollama;
  ollama.reply("POST", "/api/chat", {200, wire::ollama_chat("# Late"), "application/json", {}, 120s});
  ollama.reply("POST", "/api/pull",
               {200, "", "application/x-ndjson", {wire::ollama_pull_line(1, 100), "{}\n"}, {}, 120s});
  RunningApp::Options options;
  options.env = {{"VANTIRO_OLLAMA_ENDPOINT", ollama.url()}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(app.call("initialize_fresh_database")->status, 200) << app.log();
  const auto db = app.dir() / "appdata" / "meeting_minutes.sqlite";
  ASSERT_EQ(query_one(db, "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('quit-1', 'Q', "
                          "'2026-03-05T10:00:00+00:00', '2026-03-05T10:00:00+00:00')"),
            "");

  auto started = app.call("api_process_transcript",
                          R"({"text":"Anna: We ship on Friday.","model":"ollama","modelName":"llama","meetingId":"quit-1"})");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  auto pull = std::async(std::launch::async, [&] {
    auto reply = app.call("pull_ollama_model", nlohmann::json{{"modelName", "big"}, {"endpoint", ollama.url()}}.dump());
    return reply ? reply->body : std::string("<no answer>");
  });
  for (int i = 0; i < 2000 && (ollama.count("POST", "/api/chat") == 0 || ollama.count("POST", "/api/pull") == 0); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ollama.count("POST", "/api/chat"), 1u) << app.log();
  ASSERT_EQ(ollama.count("POST", "/api/pull"), 1u) << app.log();
  EXPECT_EQ(query_one(db, "SELECT status FROM summary_processes WHERE meeting_id = 'quit-1'"), "PENDING");

  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(app.stop(), 0) << app.log();
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s);
  EXPECT_EQ(query_one(db, "SELECT status FROM summary_processes WHERE meeting_id = 'quit-1'"), "cancelled");
  EXPECT_EQ(pull.get(), R"("Download of big was cancelled")");
  EXPECT_NE(app.log().find("Ollama download of big cancelled"), std::string::npos) << app.log();
}

}  // namespace
}  // namespace vl::test
