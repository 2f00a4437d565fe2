// The account in the program's assembly: a cloud transcription or a summary sent to the service's
// inference endpoint carries the stored account's key and user-id header, and signing out stops that.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "app/assembly.hpp"
#include "database/repositories/summary_settings.hpp"
#include "database/state.hpp"
#include "transcription/connection_check.hpp"
#include "speech/recogniser.hpp"
#include "transcription/engine.hpp"
#include "fakes/fake_server.hpp"
#include "summary/llm_task.hpp"
#include "summary/summary_service.hpp"
#include "unit/database/db_test_support.hpp"
#include "support/test_env.hpp"
#include "fakes/vantiro_service_fake.hpp"
#include "vantiro/commands.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/sign_in.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::app {
namespace {

using nlohmann::json;

// The order of the members matters. They are initialised from top to bottom, so the data folder,
// the fake server and the environment overrides are in place before the assembly is built by the
// last member. Moving an override below that member would let the program assemble against the
// real environment.
class AccountWiring : public ::testing::Test {
 protected:
  // The constructor body runs after every member, so these replies are scripted once assembly has
  // finished but before a test sends anything.
  AccountWiring() {
    fake_.reply("POST", "/v4/inference/v1/audio/transcriptions", test::FakeReply(200, R"({"text":"hello"})"));
    fake_.reply("POST", "/v4/inference/v1/chat/completions",
                test::FakeReply(200, R"({"choices":[{"message":{"role":"assistant","content":"Notes."}}]})"));
  }
  // Shutting down in the destructor body stops the assembly while the app, the environment and the
  // fake server still exist. The members are destroyed only afterwards, in reverse order.
  ~AccountWiring() override { assembly_.shutdown(); }

  // The handler is run directly on the test's thread, without a dispatcher or executor, so its
  // result is there on return. The name has to be a bound command, because the lookup is
  // dereferenced at once.
  CommandResult call(const char* name, json args) {
    CommandContext context(app_, name, std::move(args), "main");
    return (*assembly_.commands.find(name)->fn)(context);
  }
  // The typed key is a decoy: if it ever reached the server, the header checks would show it. The
  // trailing slash also shows that the endpoint is recognised in that form, while the other tests
  // use it without one.
  CommandResult check_inference_endpoint() {
    return call("api_test_custom_transcript_connection",
                {{"endpoint", fake_.url("/v4/inference/v1/")}, {"apiKey", "typed-key"}, {"protocol", "openai"}});
  }

  test::TempDir dir_;
  test::FakeServer fake_;
  test::ScopedEnv data_{"VANTIRO_DATA_DIR", dir_.path().string()};
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", ""};
  test::ScopedEnv api_{"VANTIRO_API_BASE_URL", fake_.url()};
  shell::App app_;
  Assembly assembly_;
  // A constructor cannot use a fatal assertion, so the outcome is kept here and each test checks
  // it first.
  Status made_ = assemble(assembly_, app_);
};

// The test goes through three states: signed out, signed in and signed out again. The server's
// request count should be 0, 1 and still 1.
TEST_F(AccountWiring, transcription_at_the_inference_endpoint_carries_the_stored_account) {
  ASSERT_TRUE(made_) << made_.error_text();
  test::LogCapture logs;
  auto refused = check_inference_endpoint();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error_text().starts_with("vantiro cloud requires a connected vantiro account"))
      << refused.error_text();
  // No request at all means the refusal came before the network, not from a reply.
  EXPECT_EQ(fake_.requests().size(), 0u);

  ASSERT_TRUE(vantiro::save_credentials(app_, {"sk-account-key", "user-42", "ada@example.org", std::nullopt}));
  std::ifstream file(dir_ / "vantiro_credentials.json");
  const std::string stored{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The file is searched as raw bytes, so the key must not be stored there in readable form.
  EXPECT_EQ(stored.find("sk-account-key"), std::string::npos) << stored;

  auto checked = check_inference_endpoint();
  ASSERT_TRUE(checked) << checked.error_text();
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The command was given typed-key, yet the stored account's key is what arrives.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-account-key");
  EXPECT_EQ(requests[0].header("x-vantiro-api-user-id"), "user-42");
  // The capture began before the account was saved, so this covers the save as well as both
  // checks.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-account-key"), std::string::npos) << line;

  // The summary tasks borrow the same account.
  auto summary_auth = assembly_.summary->connections.resolve_account_auth(app_);
  ASSERT_TRUE(summary_auth);
  EXPECT_EQ(summary_auth->api_key, "sk-account-key");
  // Comparing the whole map shows that the user id is the only extra header.
  EXPECT_EQ(summary_auth->headers, (std::map<std::string, std::string>{{"x-vantiro-api-user-id", "user-42"}}));

  ASSERT_TRUE(vantiro::clear_credentials(app_));
  EXPECT_FALSE(check_inference_endpoint());
  EXPECT_FALSE(assembly_.summary->connections.resolve_account_auth(app_));
  // The count is still the one request from the signed-in check, so neither call after sign-out
  // reached the server.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// A recording's transcription engine takes the account signed in when it starts, whatever key was
// current when the endpoint was saved.
TEST_F(AccountWiring, a_recordings_cloud_engine_takes_the_account_signed_in_when_it_starts) {
  ASSERT_TRUE(made_) << made_.error_text();
  test::TempDir db_dir;
  ASSERT_TRUE(app_.manage(std::make_shared<database::AppState>(database::AppState{test::open_fresh(db_dir)})));
  ASSERT_TRUE(vantiro::save_credentials(app_, {"sk-first", "user-1", std::nullopt, std::nullopt}));
  ASSERT_TRUE(call("api_save_transcript_config", {{"provider", "customEndpoint"}, {"model", "x"}}));
  // The endpoint is saved while the first account is current, and no key is given with it.
  auto saved = call("api_save_custom_transcript_config",
                    {{"endpoint", fake_.url("/v4/inference/v1")}, {"protocol", "openai"}});
  ASSERT_TRUE(saved) << saved.error_text();
  // The account changes after the endpoint was saved. A key captured at that time would later show
  // up as sk-first.
  ASSERT_TRUE(vantiro::save_credentials(app_, {"sk-second", "user-2", std::nullopt, std::nullopt}));

  test::LogCapture logs;
  auto engine = transcription::create_transcription_engine(app_);
  ASSERT_TRUE(engine) << engine.error_text();
  auto text = engine->recogniser().recognise(transcription::connection_check_clip(), speech::RecognitionParams{});
  ASSERT_TRUE(text) << text.error_text();
  const auto requests = fake_.requests();
  // Saving, building the engine and recognising one clip make exactly one request between them, so
  // the first entry is the transcription.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-second");
  EXPECT_EQ(requests[0].header("x-vantiro-api-user-id"), "user-2");
  EXPECT_TRUE(logs.contains("app_lib::audio::transcription::cloud_provider: Resolved current vantiro cloud credentials"));

  // Signed out, the next engine sends no key at all.
  ASSERT_TRUE(vantiro::clear_credentials(app_));
  // Being signed out does not stop the engine from being built, unlike the connection check, which
  // refuses. Only the logged warning tells the two states apart here.
  auto signed_out = transcription::create_transcription_engine(app_);
  ASSERT_TRUE(signed_out) << signed_out.error_text();
  EXPECT_TRUE(logs.contains("vantiro cloud endpoint configured but no account connected; request will 401"));
}

// A summary task whose custom endpoint is the inference endpoint sends the account's key and
// header, not what was typed for the endpoint.
TEST_F(AccountWiring, summaries_at_the_inference_endpoint_carry_the_stored_account) {
  ASSERT_TRUE(made_) << made_.error_text();
  test::TempDir db_dir;
  auto db = test::open_fresh(db_dir);
  // Both the typed key and the X-Mine header are saved with the endpoint so that the end of the
  // test can show that neither was sent.
  ASSERT_TRUE(database::save_custom_openai_config(
      db.pool(), {fake_.url("/v4/inference/v1"), "typed-key", "m", std::nullopt, std::nullopt, std::nullopt,
                  std::map<std::string, std::string>{{"X-Mine", "1"}}}));
  auto signed_out = summary::resolve_llm_task_config(assembly_.summary->connections, app_, db.pool(), "custom-openai", "m");
  // Without an account the task is refused; it does not fall back to the typed key.
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error_text(), "vantiro account is disconnected");

  ASSERT_TRUE(vantiro::save_credentials(app_, {"sk-account-key", "user-42", std::nullopt, std::nullopt}));
  auto config = summary::resolve_llm_task_config(assembly_.summary->connections, app_, db.pool(), "custom-openai", "m");
  ASSERT_TRUE(config) << config.error_text();
  auto answer = summary::run_llm_task_completion(summary::LlmHttpClient{}, *config, "m", "Summarise.", "A meeting.",
                                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(answer) << answer.error_text();
  EXPECT_EQ(*answer, "Notes.");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The completion path is appended to the saved endpoint, which here has no trailing slash.
  EXPECT_EQ(requests[0].path, "/v4/inference/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-account-key");
  EXPECT_EQ(requests[0].header("x-vantiro-api-user-id"), "user-42");
  EXPECT_EQ(requests[0].header("X-Mine"), "");
}

TEST_F(AccountWiring, the_browser_sign_in_and_the_desktop_session_are_registered) {
  ASSERT_TRUE(made_) << made_.error_text();
  EXPECT_NE(app_.try_state<vantiro::BrowserSignIn>(), nullptr);
  auto session = app_.try_state<vantiro::DesktopSession>();
  ASSERT_NE(session, nullptr);
  // Without a display there is no main window: the hand-off takes its error path.
  fake_.reply("POST", "/realms/vantiro/desktop-handoff/ticket",
              test::FakeReply(200, json{{"url", fake_.url("/realms/vantiro/redeem")}}.dump()));
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", fake_.url());
  auto handed = session->hand_off_web_login("access-token");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error_text(), "Main window is not available");
}

// A pasted key is checked and stored with the program's own account lock, scheduler slot and
// credential store, and the running meeting scheduler is stopped on the way.
TEST_F(AccountWiring, a_validated_key_becomes_the_programs_account) {
  ASSERT_TRUE(made_) << made_.error_text();
  test::VantiroServiceFake service;
  // This replaces the fixture's base URL for the rest of the test, so the key is checked by this
  // service and not by the fixture's server.
  test::ScopedEnv api{"VANTIRO_API_BASE_URL", service.origin()};
  // The test keeps its own shared pointer, so it can still read the flag after the slot has let go
  // of the scheduler. The flag is set by hand to stand for a running one.
  auto running = std::make_shared<vantiro::SchedulerState>(vantiro::VantiroClient("sk-old", "user-0"));
  running->running = true;
  assembly_.scheduler_slot->install(running);

  auto status = vantiro::validate_api_key(app_, test::VantiroServiceFake::kApiKey);
  ASSERT_TRUE(status) << status.error_text();
  EXPECT_EQ(status->userName, "Ada Lovelace");
  EXPECT_FALSE(running->running);
  EXPECT_EQ(assembly_.scheduler_slot->current(), nullptr);
  auto auth = vantiro::resolve_account_auth(app_);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->api_key, test::VantiroServiceFake::kApiKey);
  EXPECT_EQ(auth->headers.at("x-vantiro-api-user-id"), test::VantiroServiceFake::kUserId);
  // The client is built from the store again, which shows that the validated account was saved and
  // not merely returned.
  auto client = vantiro::VantiroClient::from_credentials(app_);
  ASSERT_TRUE(client) << client.error_text();
  EXPECT_EQ(client->user_id(), test::VantiroServiceFake::kUserId);

  auto refused = vantiro::validate_api_key(app_, "sk-wrong");
  EXPECT_EQ(refused.error_text(), "Authentication failed (401 Unauthorized). Please check your API key.");
  // A refused key must leave the earlier account in place: the lookup still returns the key
  // validated above.
  EXPECT_EQ(vantiro::resolve_account_auth(app_)->api_key, test::VantiroServiceFake::kApiKey);
}

}  // namespace
}  // namespace vl::app
