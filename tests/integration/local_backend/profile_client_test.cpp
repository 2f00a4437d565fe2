// The profile calls against a loopback fake of the local back end: the requests as they go out,
// the answers as they come back, and every way an answer can fail.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "integration/local_backend/backend_fake.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using local_backend::LocalBackendClient;
using nlohmann::ordered_json;

// The fake answers by method and path and keeps every request in arrival order, so requests[0],
// [1] and [2] below are the get, save and update calls. Reordering the calls means reordering the
// checks.
TEST(ProfileClient, get_save_and_update_round_trip_with_their_bodies_and_headers) {
  FakeServer fake;
  // The text "now" is no date, yet it must come back as it is: the client hands both time fields
  // on as plain strings. The null company and the offset in created_at are there for the same
  // check.
  fake.reply("POST", "/get-profile",
             {200, R"({"id":"u-1","name":"Ada","email":"ada@example.org","company":null,"position":"CTO",)"
                   R"("created_at":"2025-01-02T03:04:05.123+01:00","updated_at":"now"})"});
  fake.reply("POST", "/save-profile", {200, R"({"status":"saved","id":"u-1"})"});
  // The keys stand in reverse alphabetical order on purpose. A JSON type that sorts its keys would
  // dump alpha first and fail the comparison below.
  fake.reply("POST", "/update-profile", {200, R"({"zeta":1,"alpha":[true,null]})"});
  LocalBackendClient client(options_for(fake));

  auto profile = client.get_profile("ada@example.org", "tok-1");
  ASSERT_TRUE(profile) << profile.error_text();
  EXPECT_EQ(profile->to_json().dump(),
            R"({"id":"u-1","name":"Ada","email":"ada@example.org","company":null,"position":"CTO",)"
            R"("created_at":"2025-01-02T03:04:05.123+01:00","updated_at":"now"})");
  auto saved = client.save_profile("u-1", "ada@example.org", "tok-1");
  ASSERT_TRUE(saved) << saved.error_text();
  EXPECT_EQ(saved->dump(), R"({"status":"saved","id":"u-1"})");
  // The quotes in the company name must be escaped in the request body, which the check of
  // requests[2] spells out. This is also the one call here without a token.
  auto updated = client.update_profile("ada@example.org", "Analytical \"Engines\"", "CTO", std::nullopt);
  ASSERT_TRUE(updated) << updated.error_text();
  EXPECT_EQ(updated->dump(), R"({"zeta":1,"alpha":[true,null]})") << "the answer comes back unchanged, in its order";

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/get-profile");
  EXPECT_EQ(requests[0].body, R"({"email":"ada@example.org"})");
  EXPECT_EQ(requests[1].body, R"({"id":"u-1","email":"ada@example.org"})");
  EXPECT_EQ(requests[2].body, R"({"email":"ada@example.org","company":"Analytical \"Engines\"","position":"CTO"})");
  // Comparing the whole list of values, not just the first, shows that the header goes out exactly
  // once.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/json"}) << r.path;
  }
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
  // Without a token the header is absent altogether, not present with an empty value.
  EXPECT_FALSE(requests[2].headers.count("Authorization"));
}

TEST(ProfileClient, a_sparse_profile_reads_as_nulls_and_unknown_keys_are_skipped) {
  FakeServer fake;
  // Keys match by exact case, so "Name" counts as unknown and name stays null. The nested value
  // under "extra" has to be skipped whole, and the blanks after the closing brace are accepted,
  // unlike further text.
  fake.reply("POST", "/get-profile",
             {200, R"({"extra":{"deep":[1,{"x":null}]},"id":"u-1","email":"ada@example.org","Name":"wrong case",)"
                   R"("created_at":"2025-01-02T03:04:05Z","updated_at":"yesterday"}  )"});
  LocalBackendClient client(options_for(fake));
  auto profile = client.get_profile("ada@example.org", std::nullopt);
  ASSERT_TRUE(profile) << profile.error_text();
  // The dump follows the record's own field order and writes absent fields as null, whatever order
  // the answer had.
  EXPECT_EQ(profile->to_json().dump(),
            R"({"id":"u-1","name":null,"email":"ada@example.org","company":null,"position":null,)"
            R"("created_at":"2025-01-02T03:04:05Z","updated_at":"yesterday"})");
}

TEST(ProfileClient, save_and_update_hand_back_any_json_value) {
  FakeServer fake;
  LocalBackendClient client(options_for(fake));
  // Each value is already in compact form, so dump() can be compared with it directly. Objects,
  // arrays, strings, numbers, booleans and null are all covered because save and update do not
  // demand an object.
  for (const char* value : {R"({"b":1,"a":2})", "[1,\"two\"]", "\"done\"", "42", "1.5", "true", "false", "null"}) {
    fake.then("POST", "/save-profile", {200, value});
    // The blank before and the line break after the value are whitespace around a JSON document.
    // They must neither fail the parse nor show up in the result.
    fake.then("POST", "/update-profile", {200, std::string(" ") + value + "\n"});
    auto saved = client.save_profile("u-1", "a@b", std::nullopt);
    auto updated = client.update_profile("a@b", "c", "p", std::nullopt);
    // The result's truth means that the call succeeded, not that the value is true. For the bodies
    // false and null this still has to pass.
    ASSERT_TRUE(saved) << value << ": " << saved.error_text();
    ASSERT_TRUE(updated) << value << ": " << updated.error_text();
    EXPECT_EQ(saved->dump(), value);
    EXPECT_EQ(updated->dump(), value);
  }
}

// Each failing answer gives one text, returned and logged at error level alike.
TEST(ProfileClient, failing_answers_give_the_texts_the_interface_shows) {
  // The path does double duty: it is the route the fake answers and it picks the client method in
  // the loop. The expected text is compared with the returned error and, behind "ERROR|", with the
  // log.
  struct Case {
    const char* name;
    const char* path;
    FakeReply reply;
    std::string expected;
  };
  // A status outside the success range is reported with its body unparsed, even if that body is
  // JSON. A 204 counts as success and then fails as an empty document. Columns count from 1 and
  // name the character where the fault is known: a missing email only at the closing brace, column
  // 46, a duplicate id at the closing quote of the second key, column 14, and trailing text at its
  // first character, column 13.
  const Case cases[] = {
      {"404 with a text body", "/save-profile", {404, "not here", "text/plain"}, "HTTP 404 Not Found: not here"},
      {"500 with a JSON body", "/update-profile", {500, R"({"detail":"boom"})"},
       R"(HTTP 500 Internal Server Error: {"detail":"boom"})"},
      {"a status without a phrase", "/save-profile", {599, "odd"}, "HTTP 599 <unknown status code>: odd"},
      {"204 without a body", "/get-profile", {204, ""}, "Failed to parse JSON: EOF while parsing a value at line 1 column 0"},
      {"204 for save", "/save-profile", {204, ""}, "Failed to parse JSON: EOF while parsing a value at line 1 column 0"},
      {"204 for update", "/update-profile", {204, ""}, "Failed to parse JSON: EOF while parsing a value at line 1 column 0"},
      {"a profile without email", "/get-profile",
       {200, R"({"id":"u-1","created_at":"a","updated_at":"b"})"}, "Failed to parse JSON: missing field `email` at line 1 column 46"},
      {"null for a required field", "/get-profile",
       {200, R"({"id":null,"email":"e","created_at":"a","updated_at":"b"})"},
       "Failed to parse JSON: invalid type: null, expected a string at line 1 column 10"},
      {"a number for an optional field", "/get-profile",
       {200, R"({"id":"u","name":7,"email":"e","created_at":"a","updated_at":"b"})"},
       "Failed to parse JSON: invalid type: integer `7`, expected a string at line 1 column 18"},
      {"a field given twice", "/get-profile",
       {200, R"({"id":"u","id":"v","email":"e","created_at":"a","updated_at":"b"})"},
       "Failed to parse JSON: duplicate field `id` at line 1 column 14"},
      {"text after the document", "/save-profile", {200, R"({"ok":true} {"ok":false})"},
       "Failed to parse JSON: trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, client and log are new for each case, so a line logged by an earlier case cannot
    // satisfy a later check.
    FakeServer fake;
    fake.reply("POST", c.path, c.reply);
    LocalBackendClient client(options_for(fake));
    BackendLog log;
    const std::string path = c.path;
    // Any path other than the first two falls through to update_profile, so a case for a further
    // route needs its own branch here.
    const std::string error = path == "/get-profile"    ? client.get_profile("a@b", std::nullopt).error_text()
                              : path == "/save-profile" ? client.save_profile("u", "a@b", std::nullopt).error_text()
                                                        : client.update_profile("a@b", "c", "p", std::nullopt).error_text();
    EXPECT_EQ(error, c.expected);
    EXPECT_TRUE(log.has("ERROR|" + c.expected));
  }
}

TEST(ProfileClient, a_back_end_that_is_not_running_fails_every_call_as_a_failed_request) {
  local_backend::LocalBackendOptions options;
  options.base_url = refused_url();
  LocalBackendClient client(options);
  BackendLog log;
  // The list is built before the loop body first runs, so all three calls are over and logged by
  // the time the first text is checked.
  for (const auto& error : {client.get_profile("a@b", "t").error_text(), client.save_profile("u", "a@b", "t").error_text(),
                            client.update_profile("a@b", "c", "p", "t").error_text()}) {
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(error.rfind("Request failed: ", 0), 0u) << error;
    // The first letter is left out so that both "Connection" and "connect" match.
    EXPECT_NE(error.find("onnect"), std::string::npos) << "the client's connection error: " << error;
    EXPECT_TRUE(log.has("ERROR|" + error));
  }
}

// A back end that never answers, or stops half-way through its answer, ends the call at the time
// limit instead of holding the thread.
TEST(ProfileClient, a_hung_back_end_ends_the_call_at_the_time_limit) {
  FakeServer fake;
  // This answer is held back for an hour, so the limit strikes before any of it arrives and the
  // error is that of a failed request.
  fake.reply("POST", "/get-profile", {200, kSparseProfile, "application/json", {}, std::chrono::hours(1)});
  // Here the status and the first piece of the body go out before the pause. The limit then
  // strikes while the body is read, hence the other prefix expected below.
  fake.reply("POST", "/save-profile",
             {200, "", "application/json", {R"({"status":)", R"("saved"})"}, {}, std::chrono::hours(1)});
  LocalBackendClient client(options_for(fake, 300ms));
  EXPECT_EQ(client.get_profile("a@b", std::nullopt).error_text(), "Request failed: Request timed out after 300ms");
  EXPECT_EQ(client.save_profile("u", "a@b", std::nullopt).error_text(),
            "Failed to read response: Request timed out after 300ms");
  // Both answers still have most of their hour to wait when the client gives up, so the fake is
  // stopped explicitly.
  fake.stop();
}

TEST(ProfileClient, stop_ends_a_call_under_way_and_every_later_one) {
  FakeServer fake;
  fake.reply("POST", "/get-profile", {200, kSparseProfile, "application/json", {}, std::chrono::hours(1)});
  // The client's own limit is an hour as well, so only stop() can end the call within the test.
  LocalBackendClient client(options_for(fake, std::chrono::hours(1)));
  // The call blocks on a second thread while this one waits until the fake has counted the
  // request. Stopping earlier would test a call not yet sent, not one under way.
  auto call = std::async(std::launch::async, [&] { return client.get_profile("a@b", std::nullopt).error_text(); });
  while (fake.count("POST", "/get-profile") == 0) std::this_thread::sleep_for(5ms);
  client.stop();
  EXPECT_EQ(call.get(), "Request failed: Request cancelled");
  // Stopping is final: a new call on the same client is cancelled too, though nothing was pending.
  EXPECT_EQ(client.get_profile("a@b", std::nullopt).error_text(), "Request failed: Request cancelled");
  fake.stop();
}

TEST(ProfileClient, tokens_methods_and_headers_follow_the_rules_of_the_request) {
  FakeServer fake;
  fake.reply("POST", "/any", {200, "{}"});
  fake.reply("DELETE", "/any", {200, "{}"});
  LocalBackendClient client(options_for(fake));
  BackendLog log;
  // The body is always absent, so these calls test the method, token and headers alone.
  auto post = [&](std::string_view method, std::optional<std::string> token, std::optional<local_backend::ExtraHeaders> extra = {}) {
    return client.post_to_local_backend<ordered_json>(method, "/any", token, std::nullopt, extra);
  };

  ASSERT_TRUE(post("POST", std::nullopt));
  EXPECT_TRUE(log.has("WARN|No auth token provided, making unauthenticated request"));
  // An empty token is still a token: the header is added, and no warning about a missing one
  // applies. The lower-case method must reach the peer as POST.
  ASSERT_TRUE(post("post", std::string()));
  EXPECT_TRUE(log.has("INFO|Adding authorization header"));
  ASSERT_TRUE(post("DeLeTe", "t", local_backend::ExtraHeaders{{"X-One", "1"}, {"X-Two", "2"}}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].headers.count("Authorization"));
  EXPECT_EQ(requests[1].method, "POST");
  // "Bearer " goes out; the peer drops the trailing blank, which is no part of a header value.
  EXPECT_EQ(requests[1].header_values("Authorization"), std::vector<std::string>{"Bearer"});
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].header("X-Two"), "2");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json") << "set even without a body";

  // The error quotes the method as the caller wrote it, so "patch" stays in lower case.
  EXPECT_EQ(post("PATCH", std::nullopt).error_text(), "Unsupported HTTP method: PATCH");
  EXPECT_EQ(post("patch", std::nullopt).error_text(), "Unsupported HTTP method: patch");
  // Only ASCII letters are raised: the long s of "po\u017Ft" does not become an S.
  EXPECT_EQ(post("po\u017Ft", std::nullopt).error_text(), "Unsupported HTTP method: po\u017Ft");
  // Sent as it is, the line break would end the Authorization line and turn the rest of the token
  // into a header of its own. The error names the header but leaves out its value.
  const std::string injected = post("POST", "t\r\nX-Admin: yes").error_text();
  EXPECT_EQ(injected, "Request failed: invalid value for the Authorization header");
  EXPECT_EQ(fake.requests().size(), 3u) << "nothing is sent for a refused method or header";
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("Unsupported"), std::string::npos) << "not logged: " << line;
    EXPECT_EQ(line.find("X-Admin"), std::string::npos) << "the token never reaches the log: " << line;
  }
  // This line is present although PATCH was refused, so the request is announced in the log before
  // the method is checked.
  EXPECT_TRUE(log.has("INFO|Making PATCH request to: " + fake.url("/any")));
  EXPECT_TRUE(log.has("INFO|Using hardcoded server URL: " + fake.url()));
  EXPECT_TRUE(log.has("INFO|Response status: 200 OK"));
}

TEST(ProfileClient, a_long_answer_is_logged_by_its_first_200_characters_and_decoded_whole) {
  FakeServer fake;
  std::string text;
  for (int i = 0; i < 998; ++i) text += "é";  // two bytes each: the cut counts characters
  // The body is 1,998 bytes long: 998 letters of two bytes and two quotes.
  fake.reply("POST", "/save-profile", {200, "\"" + text + "\""});
  LocalBackendClient client(options_for(fake));
  BackendLog log;
  auto saved = client.save_profile("u", "a@b", std::nullopt);
  ASSERT_TRUE(saved) << saved.error_text();
  EXPECT_EQ(saved->get<std::string>(), text);
  std::string logged = "INFO|Response body: \"";
  // The opening quote is the first of the 200 characters, which leaves 199 letters. A cut at 200
  // bytes would instead fall inside a letter, after the quote and 99 whole ones.
  for (int i = 0; i < 199; ++i) logged += "é";
  EXPECT_TRUE(log.has(logged));
}

}  // namespace
}  // namespace vl::test
