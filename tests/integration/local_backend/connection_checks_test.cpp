// The two reachability checks against a loopback fake: any answer is reachable, no answer is not.
#include <gtest/gtest.h>

#include <regex>

#include "integration/local_backend/backend_fake.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using local_backend::LocalBackendClient;

TEST(ConnectionChecks, any_answer_to_the_docs_probe_counts_as_reachable) {
  struct Case {
    int status;
    std::string shown;
  };
  for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"}}) {
    FakeServer fake;
    fake.reply("GET", "/docs", {c.status, "<html>docs</html>", "text/html"});
    LocalBackendClient client(options_for(fake));
    auto tested = client.test_backend_connection(std::nullopt);
    ASSERT_TRUE(tested) << tested.error_text();
    EXPECT_EQ(*tested, "Backend is reachable. Status: " + c.shown);
    auto debugged = client.debug_backend_connection();
    ASSERT_TRUE(debugged) << debugged.error_text();
    EXPECT_EQ(*debugged, "Backend connection successful! Status: " + c.shown + ", URL: " + fake.url());
    // One request from each of the two checks, so neither asks again after an error status.
    EXPECT_EQ(fake.count("GET", "/docs"), 2u);
  }
}

TEST(ConnectionChecks, no_answer_fails_each_check_with_its_own_words) {
  local_backend::LocalBackendOptions options;
  options.base_url = refused_url();
  LocalBackendClient client(options);
  // Made before the checks, because it collects records only while it exists.
  BackendLog log;
  const std::string tested = client.test_backend_connection("t").error_text();
  const std::string debugged = client.debug_backend_connection().error_text();
  ASSERT_EQ(tested.rfind("Failed to connect to backend: ", 0), 0u) << tested;
  ASSERT_EQ(debugged.rfind("Backend connection failed: ", 0), 0u) << debugged;
  // What remains after the prefix is the transport's own text. The other expectations are built
  // from it, so the test does not depend on the exact wording of the cause.
  const std::string cause = debugged.substr(std::string("Backend connection failed: ").size());
  // Without its first letter the word matches both "Connection" and "connect".
  EXPECT_NE(cause.find("onnect"), std::string::npos) << cause;
  // The two attempts are separate connects: curl's "after N ms" may differ between them.
  const auto without_time = [](std::string text) { return std::regex_replace(text, std::regex("after \\d+ ms"), "after N ms"); };
  // Both sides are normalised: "after 0 ms" and "after 1 ms" each become "after N ms" and compare
  // equal.
  EXPECT_EQ(without_time(tested), without_time("Failed to connect to backend: " + cause));
  // At the default filter only the address line and the failed debug check's error line appear.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO|Using hardcoded server URL: " + options.base_url,
                                                   "INFO|Using hardcoded server URL: " + options.base_url,
                                                   "ERROR|✗ Backend connection failed: " + cause}));
}

TEST(ConnectionChecks, a_probe_whose_peer_hangs_ends_at_the_time_limit) {
  FakeServer fake;
  // The whole reply is held back for an hour, so not even a status line arrives within the 300 ms
  // limit.
  fake.reply("GET", "/docs", {200, "", "text/html", {}, std::chrono::hours(1)});
  LocalBackendClient client(options_for(fake, 300ms));
  EXPECT_EQ(client.test_backend_connection(std::nullopt).error_text(),
            "Failed to connect to backend: Request timed out after 300ms");
  EXPECT_EQ(client.debug_backend_connection().error_text(), "Backend connection failed: Request timed out after 300ms");
}

TEST(ConnectionChecks, only_the_short_check_sends_a_token_and_a_slow_body_is_not_waited_for) {
  FakeServer fake;
  // The head comes at once and the body never ends: the answer is the head.
  fake.reply("GET", "/docs", {200, "", "text/html", {"<html>", "</html>"}, {}, std::chrono::hours(1)});
  // The limit is what gives this test its force: a check that waited for the rest of the body
  // would meet the hour-long gap, run out of its 2 seconds and fail.
  LocalBackendClient client(options_for(fake, 2s));
  ASSERT_TRUE(client.test_backend_connection(std::nullopt));
  // An empty token is not the same as none: it still produces an Authorization header, as the
  // second recorded request shows.
  ASSERT_TRUE(client.test_backend_connection(std::string()));
  ASSERT_TRUE(client.test_backend_connection("tok-9"));
  ASSERT_TRUE(client.debug_backend_connection()) << "a slow body is no failure";
  // A line break would end the header early, so the token is refused before anything is sent. That
  // is why five calls to the short check and debug check together leave four requests.
  EXPECT_EQ(client.test_backend_connection("a\nb").error_text(),
            "Failed to connect to backend: invalid value for the Authorization header");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The requests are indexed in call order: no token, empty token, "tok-9", then the debug check,
  // which takes no token.
  EXPECT_FALSE(requests[0].headers.count("Authorization"));
  // "Bearer " goes out; the peer drops the trailing blank, which is no part of a header value.
  EXPECT_EQ(requests[1].header_values("Authorization"), std::vector<std::string>{"Bearer"});
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-9");
  EXPECT_FALSE(requests[3].headers.count("Authorization"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.headers.count("Content-Type"));
  }
}

// Comparing the whole list pins the order of the records and rules out extra ones. The short check
// logs just the base address although it requests /docs, while the debug check logs the full
// address. A 404 is logged as a response, not as an error.
TEST(ConnectionChecks, the_debug_filter_shows_the_trail_of_each_check) {
  FakeServer fake;
  fake.reply("GET", "/docs", {404, "no docs", "text/plain"});
  LocalBackendClient client(options_for(fake));
  BackendLog log("debug");
  ASSERT_TRUE(client.test_backend_connection(std::nullopt));
  ASSERT_TRUE(client.debug_backend_connection());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                      "DEBUG|Testing backend connection...",
                      "INFO|Using hardcoded server URL: " + fake.url(),
                      "DEBUG|Testing connection to: " + fake.url(),
                      "DEBUG|Backend responded with status: 404 Not Found",
                      "DEBUG|=== DEBUG: Testing backend connection ===",
                      "INFO|Using hardcoded server URL: " + fake.url(),
                      "DEBUG|✓ Server URL from store: " + fake.url(),
                      "DEBUG|Testing connection to: " + fake.url("/docs"),
                      "DEBUG|✓ Backend responded with status: 404 Not Found",
                  }));
}

}  // namespace
}  // namespace vl::test
