// A start with a library that an older version left: the first answer over the bridge already
// meets the library brought up to date and the summary cut off at the last exit ended.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "database/connection.hpp"
#include "database/migration.hpp"
#include "e2e/bridge/running_app.hpp"
#include "support/test_env.hpp"

namespace vl::test {
namespace {

TEST(LibraryStart, the_first_answer_meets_an_older_library_migrated_and_its_interrupted_summary_ended) {
  TempDir folders;
  std::filesystem::create_directories(folders / "appdata");
  {
    database::ConnectionOptions options;
    options.create = true;
    auto made = database::Connection::open(folders / "appdata" / "meeting_minutes.sqlite", options);
    ASSERT_TRUE(made.ok()) << made.error_text();
    auto& library = **made;
    const auto every = database::embedded_migrations();
    ASSERT_TRUE(database::run_migrations(library, every.first(every.size() - 1)).ok());
    ASSERT_TRUE(library
                    .execute_script("INSERT INTO meetings (id, title, created_at, updated_at) "
                                    "VALUES ('m1', 'Weekly', '2026-01-05T09:00:00+00:00', '2026-01-05T09:00:00+00:00');"
                                    "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) "
                                    "VALUES ('m1', 'PENDING', '2026-01-05T09:30:00+00:00', '2026-01-05T09:30:00+00:00')")
                    .ok());
  }
  RunningApp::Options options;
  options.reuse_dir = folders.path();
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  // Asked at once, without waiting for anything the start logs.
  auto answer = app.call("api_get_summary", R"({"meetingId": "m1"})");
  ASSERT_TRUE(answer) << app.log();
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto summary = nlohmann::json::parse(answer->body);
  EXPECT_EQ(summary["status"], "failed") << summary.dump();
  EXPECT_EQ(summary["meetingName"], "Weekly") << summary.dump();
  EXPECT_EQ(summary["error"], "The summary was interrupted because the program ended. Please generate it again.")
      << summary.dump();
  EXPECT_EQ(app.log().find("could not be opened"), std::string::npos) << app.log();
}

}  // namespace
}  // namespace vl::test
