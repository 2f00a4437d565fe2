#pragma once
// A real database in a temporary folder behind a shell App with AppState registered, loopback
// fakes of an OpenAI-style host and an Ollama server, and calls of the summary commands by name
// with the spawner they start jobs through.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/handlers/summary_commands.hpp"
#include "database/state.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "runtime/task_pool.hpp"
#include "summary/summary_service.hpp"
#include "support/json.hpp"
#include "unit/database/db_test_support.hpp"

namespace vl::test {

inline nlohmann::json body(const RecordedRequest& r) { return nlohmann::json::parse(r.body); }

class SummaryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    database::PoolOptions options;
    options.keys = test_key_store(dir_);
    auto manager =
        database::DatabaseManager::create(dir_ / "meeting_minutes.sqlite", dir_ / "meeting_minutes.db", options);
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    app_.manage(std::make_shared<database::AppState>(database::AppState{*manager}));
    app_.manage(summary_);
    exec(pool(), "INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey, ollamaEndpoint) "
                 "VALUES ('1', 'openai', 'gpt', 'base', 'sk-test', '" + ollama_.url() + "')");
    listener_ = app_.listen("action-items-updated", [this](const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(payload.dump());
    });
  }
  const database::Pool& pool() { return app_.try_state<database::AppState>()->db_manager.pool(); }

  CommandResult call(std::string_view command, const nlohmann::json& args) {
    for (const auto& [name, fn] : summary::summary_commands()) {
      if (name != command) continue;
      CommandContext context(app_, std::string(command), args, "main");
      return fn(context);
    }
    return fail("no such command in the test");
  }
  // The answer with its keys in the order the command wrote them.
  nlohmann::ordered_json ok_call(std::string_view command, const nlohmann::json& args) {
    auto result = call(command, args);
    EXPECT_TRUE(result.ok()) << command << ": " << result.error_text();
    return result ? *result : nlohmann::ordered_json();
  }

  void add_meeting(const std::string& id, const std::string& title, const std::vector<std::string>& lines,
                   const std::string& participants = "NULL") {
    exec(pool(), "INSERT INTO meetings (id, title, created_at, updated_at, participants) VALUES ('" + id + "', '" +
                     title + "', '2026-03-05T10:00:00+00:00', '2026-03-05T10:00:00+00:00', " + participants + ")");
    for (std::size_t i = 0; i < lines.size(); ++i)
      exec(pool(), "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker) "
                   "VALUES ('" + id + "-" + std::to_string(i) + "', '" + id + "', '" + lines[i] + "', 't', " +
                       std::to_string(i * 10) + ", 'Anna')");
  }

  // Polls api_get_summary until the status leaves "pending".
  nlohmann::ordered_json wait_for_end(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto status = ok_call("api_get_summary", {{"meetingId", id}});
      if (status["status"] != "pending" || std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::string value(const std::string& sql) { return scalar(pool(), sql); }
  // The job's last step has run (its threads no longer touch the fixture).
  void wait_for_log(std::string_view part) { ASSERT_TRUE(log_.wait_for(part, std::chrono::seconds(20))) << part; }

  // What the commands start their jobs with; a test may refuse every task.
  summary::Spawner spawn_ = [this](std::function<void()> job) { return model_work_.post(std::move(job)); };
  std::shared_ptr<summary::SummaryService> summary_ =
      std::make_shared<summary::SummaryService>([this](std::function<void()> job) { return spawn_(std::move(job)); });
  LogCapture log_;
  TempDir dir_;
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  shell::App app_;
  FakeServer openai_;
  ScopedEnv openai_address_{"VANTIRO_OPENAI_BASE_URL", openai_.url()};
  FakeServer ollama_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  shell::App::ListenerId listener_{};
  // Last, so that it joins the jobs while everything they use still exists.
  rt::TaskPool model_work_{4, "model"};
};

}  // namespace vl::test
