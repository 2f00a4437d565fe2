// Connecting with an API key against the service's fake: what is asked, what is stored, how the
// running meeting scheduler is stopped, and that a refused or unreadable answer changes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "unit/vantiro/service_fixture.hpp"
#include "vantiro/commands.hpp"
#include "vantiro/current_user.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::vantiro {
namespace {

using test::FakeReply;
using test::VantiroServiceFake;

// Drives validate_api_key against a fake service with a real credential store in a temporary
// directory and a scheduler slot that may hold a running state. A successful call asks the service
// who owns the key, stops the scheduler, saves the account and then reports the connection, in
// that order. The order decides what a failure leaves behind: a failed lookup touches neither
// scheduler nor account, while a failed save comes after the stop. The store and the context are
// built afresh for each call but share the fixture's files, keys, lock and slot, so a later load
// sees what an earlier call saved.
class ApiKeyValidation : public ServiceFakeTest {
 protected:
  CredentialStore store() { return {stores_, &keys_, dir_ / kCredentialsStore}; }
  AccountContext context() { return {account_lock_, slot_, store()}; }
  // A scheduler that runs, in the slot.
  std::shared_ptr<SchedulerState> start_scheduler() {
    // The state is marked running by hand and put in the slot. The caller keeps a second
    // shared_ptr, so the running flag can still be read after the slot has let go of the state.
    auto state = std::make_shared<SchedulerState>(VantiroClient("sk-previous", "user-0"));
    state->running = true;
    slot_.install(state);
    return state;
  }

  // The directory must be declared before keys_, whose initializer builds the key file path from
  // it.
  test::TempDir dir_;
  StoreFiles stores_;
  // The key lives in a file in the test's own directory and the secret service is switched off, so
  // the tests do not depend on a desktop keyring.
  secrets::KeyStore keys_{{.key_file = (dir_ / "secret.key").string(), .use_secret_service = false}};
  AccountLock account_lock_;
  SchedulerSlot slot_;
};

TEST_F(ApiKeyValidation, a_valid_key_stops_the_scheduler_and_stores_the_account) {
  auto running = start_scheduler();
  test::LogCapture logs;
  auto status = validate_api_key(context(), VantiroServiceFake::kApiKey);
  ASSERT_TRUE(status) << status.error_text();
  EXPECT_EQ(status->to_json().dump(),
            R"({"connected":true,"userEmail":"ada@example.org","userName":"Ada Lovelace","error":null})");

  auto stored = load_credentials(store());
  // There are two layers to check: the load itself may fail, and a load that works may find no
  // account. Only then is **stored the credentials.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (VantiroCredentials{VantiroServiceFake::kApiKey, "user-1", "ada@example.org", "Ada Lovelace"}));
  EXPECT_FALSE(running->running);
  EXPECT_EQ(slot_.current(), nullptr);

  // Who the key belongs to is asked with the key alone.
  const auto asked = service_.requests_to("GET", VantiroServiceFake::kUserMe);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), std::string("Bearer ") + VantiroServiceFake::kApiKey);
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
  // The user id is what this request is meant to find out, so there is none to send yet.
  EXPECT_FALSE(asked[0].headers.count("x-vantiro-api-user-id"));

  // The order of these lines is part of the check: the scheduler is stopped before the new
  // credentials are saved, and the connection is announced last.
  const std::vector<std::string> expected = {
      "app_lib::vantiro::client|Validating vantiro API key and discovering user...",
      R"(app_lib::vantiro::client|vantiro user discovered: Some("ada@example.org") (id: Some("user-1")))",
      "app_lib::vantiro::scheduler|Meeting scheduler stop requested",
      "app_lib::vantiro::credentials|vantiro credentials saved successfully",
      R"(app_lib::vantiro::commands|vantiro connected for: Some("ada@example.org"))",
  };
  // Lines from other modules are dropped, so the exact comparison covers the account's own log
  // lines and does not break when something else logs.
  std::vector<std::string> account_lines;
  for (const auto& line : logs.lines())
    if (line.starts_with("app_lib::vantiro::")) account_lines.push_back(line);
  EXPECT_EQ(account_lines, expected);
  // The whole log is searched here, not just the filtered lines, because the key must not leak
  // through any module.
  EXPECT_EQ(logs.text().find(VantiroServiceFake::kApiKey), std::string::npos);

  // The stored account now reaches every account route of the service.
  auto client = VantiroClient::from_credentials(store());
  ASSERT_TRUE(client) << client.error_text();
  EXPECT_TRUE(client->get_json<ScopesResponse>("/scopes"));
}

// An account and a scheduler are set up first, so the test can tell "left alone" from "was empty
// anyway". The log shows the service's status and body, but not the key that was refused.
TEST_F(ApiKeyValidation, a_refused_key_leaves_the_account_and_the_scheduler_as_they_were) {
  const VantiroCredentials before{"sk-earlier", "user-7", "grace@example.org", "Grace"};
  ASSERT_TRUE(save_credentials(store(), before));
  auto running = start_scheduler();
  test::LogCapture logs;
  auto status = validate_api_key(context(), "sk-unknown");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error_text(), "Authentication failed (401 Unauthorized). Please check your API key.");
  EXPECT_TRUE(logs.has(
      R"(app_lib::vantiro::client|vantiro API validation failed: 401 Unauthorized - {"error":"unauthorized"})"))
      << logs.text();
  EXPECT_EQ(lines_with(logs, "sk-unknown"), 0u);
  EXPECT_EQ(lines_with(logs, "Meeting scheduler stop requested"), 0u);
  EXPECT_TRUE(running->running);
  EXPECT_EQ(slot_.current(), running);
  // A second StoreFiles opens the same path, so the comparison rests on what is on disk and not on
  // anything stores_ may hold in memory.
  StoreFiles fresh;
  auto stored = load_credentials(CredentialStore{fresh, &keys_, dir_ / kCredentialsStore});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, before);
}

TEST_F(ApiKeyValidation, answers_without_a_readable_user_id_change_nothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
  };
  const std::string no_id = "Could not determine user ID from API response. Please check your API key.";
  // The columns count characters up to where parsing stopped: in {"id":42} the 2 is the eighth
  // character, and in the repeated key case the closing quote of the second "id" is the
  // fourteenth. An empty body stops before any character, at column 0. A null id and a missing id
  // both parse, and fail later with the shared message.
  const std::vector<Case> cases = {
      {"null id", FakeReply(200, R"({"id":null,"email":"ada@example.org"})"), no_id},
      {"no id", FakeReply(200, R"({"email":"ada@example.org","plan":"pro"})"), no_id},
      {"numeric id", FakeReply(200, R"({"id":42})"),
       "Failed to parse user response: invalid type: integer `42`, expected a string at line 1 column 8"},
      {"repeated key", FakeReply(200, R"({"id":"u","id":"v"})"),
       "Failed to parse user response: duplicate field `id` at line 1 column 14"},
      {"empty body", FakeReply(200, ""), "Failed to parse user response: EOF while parsing a value at line 1 column 0"},
      {"server error", FakeReply(500, "down"),
       "Authentication failed (500 Internal Server Error). Please check your API key."},
  };
  // One scheduler serves all the cases, since none of them may stop it.
  auto running = start_scheduler();
  for (const auto& c : cases) {
    service_.then("GET", VantiroServiceFake::kUserMe, c.reply);
    auto status = validate_api_key(context(), VantiroServiceFake::kApiKey);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error_text(), c.error) << c.name;
    EXPECT_TRUE(running->running) << c.name;
    EXPECT_FALSE(load_credentials(store())->has_value()) << c.name;
  }
  // The override lasts to the end of the scope, so it has to come after the loop, whose cases
  // still need the fake.
  test::ScopedEnv api("VANTIRO_API_BASE_URL", test::refused_url());
  auto unreachable = validate_api_key(context(), VantiroServiceFake::kApiKey);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error_text().starts_with("Failed to connect to vantiro API: ")) << unreachable.error_text();
}

TEST_F(ApiKeyValidation, the_display_name_comes_from_the_given_and_family_names_or_the_address) {
  struct Case {
    const char* user;
    std::optional<std::string> name;
    std::optional<std::string> email;
    const char* connected_log;
  };
  const std::vector<Case> cases = {
      {R"({"id":"u","givenName":"A","familyName":"B","email":"a@x.org"})", "A B", "a@x.org", R"(Some("a@x.org"))"},
      {R"({"id":"u","givenName":"A","timezone":"UTC"})", "A", std::nullopt, "None"},
      {R"({"id":"u","familyName":"B","email":"b@x.org"})", "b@x.org", "b@x.org", R"(Some("b@x.org"))"},
      {R"({"id":"u","givenName":"","familyName":""})", " ", std::nullopt, "None"},
      {R"({"id":"u","familyName":"B"})", std::nullopt, std::nullopt, "None"},
      {R"({"id":"u","email":"q\"uote@x.org"})", "q\"uote@x.org", "q\"uote@x.org", R"(Some("q\"uote@x.org"))"},
  };
  for (const auto& c : cases) {
    // The same key is registered again on each pass, so the service answers with this row's user.
    service_.add_account("sk-as+typed", c.user);
    // A new capture for each case keeps the log checks from matching lines of an earlier pass.
    test::LogCapture logs;
    auto status = validate_api_key(context(), "sk-as+typed");
    ASSERT_TRUE(status) << c.user << ": " << status.error_text();
    EXPECT_EQ(status->userName, c.name) << c.user;
    EXPECT_EQ(status->userEmail, c.email) << c.user;
    EXPECT_TRUE(status->connected);
    EXPECT_EQ(status->error, std::nullopt);
    EXPECT_TRUE(logs.has(std::string("app_lib::vantiro::commands|vantiro connected for: ") + c.connected_log))
        << logs.text();
    EXPECT_EQ(lines_with(logs, "Meeting scheduler stop requested"), 0u) << "no scheduler runs";
    auto stored = load_credentials(store());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->api_key, "sk-as+typed");
    EXPECT_EQ((*stored)->user_id, "u");
    // Emptying the store makes the next pass prove its own save instead of finding this one's
    // account.
    ASSERT_TRUE(clear_credentials(store()));
  }
}

TEST_F(ApiKeyValidation, a_failed_save_is_reported_and_the_scheduler_stays_stopped) {
  auto running = start_scheduler();
  // The null key store makes the save fail although the service accepts the key, so the failure
  // comes after the scheduler has already been stopped.
  const AccountContext without_keys{account_lock_, slot_, CredentialStore{stores_, nullptr, dir_ / kCredentialsStore}};
  auto status = validate_api_key(without_keys, VantiroServiceFake::kApiKey);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error_text().starts_with("Failed to save credentials: ")) << status.error_text();
  EXPECT_FALSE(running->running);
  EXPECT_EQ(slot_.current(), nullptr);
  // Both locks are free again.
  EXPECT_TRUE(account_lock_.lock().owns_lock());
  EXPECT_EQ(slot_.current(), nullptr);
}

}  // namespace
}  // namespace vl::vantiro
