#pragma once
// A real database in a temporary folder behind a shell App with AppState registered, and calls of
// the meeting commands by name as the dispatcher makes them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/handlers/meetings_commands.hpp"
#include "database/state.hpp"
#include "support/json.hpp"
#include "unit/database/db_test_support.hpp"

namespace vl::test {

class MeetingsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = database::DatabaseManager::create(dir_ / "meeting_minutes.sqlite", dir_ / "meeting_minutes.db");
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    app_.manage(std::make_shared<database::AppState>(database::AppState{*manager}));
  }

  const database::Pool& pool() { return app_.try_state<database::AppState>()->db_manager.pool(); }

  CommandResult call(std::string_view command, const std::string& args) {
    for (const auto& [name, fn] : api::meetings_commands()) {
      if (name != command) continue;
      auto parsed = json::parse_strict(args);
      if (!parsed) return fail("bad test arguments: " + parsed.error_text());
      CommandContext context(app_, std::string(command), std::move(parsed).value(), "main");
      return fn(context);
    }
    return fail("no such command in the test");
  }

  // The compact JSON answer, or "error: <text>".
  std::string answer(std::string_view command, const std::string& args = "{}") {
    auto result = call(command, args);
    if (!result) return "error: " + result.error_text();
    return json::dump_compact(*result);
  }

  // Saves a meeting through the command and gives its id.
  std::string save(const std::string& title, const std::string& segments, const std::string& extra = "") {
    auto result = call("api_save_transcript",
                       R"({"meetingTitle":")" + title + R"(","transcripts":)" + segments + extra + "}");
    EXPECT_TRUE(result.ok()) << result.error_text();
    return result ? (*result)["meeting_id"].get<std::string>() : std::string();
  }

  std::string value(const std::string& sql) { return scalar(pool(), sql); }

  // A recording folder that is there, by its path.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(dir_.path() / "r" / name);
    return (dir_.path() / "r" / name).string();
  }

  TempDir dir_;
  shell::App app_;
};

}  // namespace vl::test
