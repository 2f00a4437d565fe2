// What a caller passes reaches the running program's log cut short and with its control
// characters escaped: no forged record, no terminal escape, no log the size of the input.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"

namespace vl::test {
namespace {

TEST(LoggedArguments, a_forged_record_is_written_escaped_and_a_huge_argument_short) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();

  const std::string forged = "m1\n2026-01-01T00:00:00.000Z ERROR app_lib: FORGED LINE\r\x1b[31m";
  ASSERT_EQ(app.call("api_get_summary", nlohmann::json{{"meetingId", forged}}.dump())->status, 200);
  ASSERT_TRUE(app.wait_for_log("meeting_id: m1\\n2026-01-01T00:00:00.000Z ERROR app_lib: FORGED LINE\\r\\x1b[31m"))
      << app.log();

  const std::string huge(1'000'000, 'x');
  ASSERT_EQ(app.call("api_get_summary", nlohmann::json{{"meetingId", huge}}.dump())->status, 200);
  ASSERT_TRUE(app.wait_for_log("\u2026(1000000 bytes)")) << app.log().substr(0, 2000);

  const std::string log = app.log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw terminal escape reached the log";
  std::istringstream lines(log);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00.000Z")) << "forged record: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    longest = std::max(longest, line.size());
  }
  EXPECT_LT(longest, 2000u) << "a record carries the argument whole";
}

}  // namespace
}  // namespace vl::test
