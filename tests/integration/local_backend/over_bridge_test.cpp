// The profile commands and the checks of the program's own assembly, called over an in-process
// bridge, with the assembly's back-end address pointed at a loopback fake.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "app/assembly.hpp"
#include "app/bridge_calls.hpp"
#include "app/dispatcher.hpp"
#include "integration/local_backend/backend_fake.hpp"
#include "runtime/task_pool.hpp"
#include "shell/bridge.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// Runs a command along the full path: an HTTP post to the bridge, the dispatcher, one of two
// executors, the back-end client and finally the fake. A test sets the fake's replies, calls
// start() and then call(), which needs the bridge that start() creates.
class LocalBackendOverBridge : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds timeout = 10s) {
    // Set before assembling, since the assembly's back-end client takes its address and time limit
    // from here.
    assembly.local_backend_options = options_for(fake, timeout);
    auto made = app::assemble(assembly, app);
    ASSERT_TRUE(made.ok()) << made.error_text();
    // Both posting functions are wrapped in counters that show which executor a command was given
    // to; the work itself still runs on the assembly's own threads.
    dispatcher = std::make_unique<app::Dispatcher>(
        app, assembly.commands,
        [this](std::function<void()> task) {
          ++on_task_pool;
          return assembly.tasks->post(std::move(task));
        },
        [this](std::function<void()> task) {
          ++on_model_executor;
          return assembly.model_work->post(std::move(task));
        });
    bridge = std::make_unique<shell::Bridge>(
        [this](const shell::BridgeCall& call) { return app::answer_bridge_call(*dispatcher, call); });
    ASSERT_TRUE(bridge->start().ok());
  }

  void TearDown() override {
    // The assembly's work is ended first. The bridge then goes while the dispatcher its callback
    // dereferences is still alive.
    assembly.shutdown();
    bridge.reset();
  }

  // The answer as "<status> <body>".
  std::string call(const std::string& command, const nlohmann::json& args) {
    httplib::Client client("127.0.0.1", bridge->port());
    // Longer than the default back-end limit of 10 seconds, so a stalled back end is reported by
    // the command's own error and not by this client giving up.
    client.set_read_timeout(60, 0);
    // The bridge's own token and origin go with each call, as the interface would send them.
    auto res = client.Post("/invoke/" + command,
                           {{"Authorization", "Bearer " + bridge->token()}, {"Origin", bridge->origin()}}, args.dump(),
                           "application/json");
    // A transport failure gives a text without a status, so it cannot be mistaken for an answer
    // from the bridge.
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }

  FakeServer fake;
  shell::App app;
  app::Assembly assembly;
  // Atomic because commands are posted from the bridge's side while the test thread reads the
  // counts.
  std::atomic<int> on_task_pool{0};
  std::atomic<int> on_model_executor{0};
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<shell::Bridge> bridge;
};

// No options are set here, so this checks the default address that the fixture replaces.
TEST(LocalBackendAddress, the_program_reaches_the_loopback_port_unless_a_test_points_it_elsewhere) {
  shell::App app;
  app::Assembly assembly;
  ASSERT_TRUE(app::assemble(assembly, app).ok());
  EXPECT_EQ(assembly.local_backend->get_local_backend_url(), "http://127.0.0.1:5167");
  assembly.shutdown();
}

TEST_F(LocalBackendOverBridge, the_profile_is_read_saved_and_updated_through_the_commands) {
  fake.reply("POST", "/get-profile", {200, kSparseProfile});
  fake.reply("POST", "/save-profile", {200, R"({"status":"saved"})"});
  fake.reply("POST", "/update-profile", {200, "true"});
  start();
  // Fields absent from the back end's reply come back as explicit nulls, and "yesterday" passes
  // through because the times are treated as plain text.
  EXPECT_EQ(call("api_get_profile", {{"email", "ada@example.org"}, {"authToken", "tok"}}),
            R"(200 {"id":"u-1","name":null,"email":"ada@example.org","company":null,"position":null,)"
            R"("created_at":"2025-01-02T03:04:05Z","updated_at":"yesterday"})");
  // A null token counts as no token, so the second request must carry no Authorization header.
  EXPECT_EQ(call("api_save_profile", {{"id", "u-1"}, {"email", "ada@example.org"}, {"authToken", nullptr}}),
            R"(200 {"status":"saved"})");
  EXPECT_EQ(call("api_update_profile", {{"email", "ada@example.org"}, {"company", "Engines"}, {"position", "CTO"}}),
            "200 true");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(requests[1].headers.count("Authorization"));
  // The name was not given, and it is left out of the body rather than sent as null.
  EXPECT_EQ(requests[2].body, R"({"email":"ada@example.org","company":"Engines","position":"CTO"})");
  EXPECT_EQ(on_model_executor.load(), 3);
  EXPECT_EQ(on_task_pool.load(), 0) << "the back end is never called on the threads that answer commands";
}

TEST_F(LocalBackendOverBridge, errors_and_missing_arguments_reach_the_interface_as_the_command_error) {
  fake.reply("POST", "/save-profile", {404, "not here", "text/plain"});
  start();
  BackendLog log;
  // The back end's 404 does not become the bridge's status: a failed command is answered with 422
  // and its error text as a JSON string.
  EXPECT_EQ(call("api_save_profile", {{"id", "u"}, {"email", "a@b"}}), R"(422 "HTTP 404 Not Found: not here")");
  const std::string missing = call("api_update_profile", {{"email", "a@b"}, {"position", "CTO"}});
  EXPECT_EQ(missing.rfind(R"(422 "invalid args `company` for command `api_update_profile`)", 0), 0u) << missing;
  const std::string wrong = call("api_get_profile", {{"email", "a@b"}, {"authToken", 5}});
  EXPECT_EQ(wrong.rfind(R"(422 "invalid args `authToken` for command `api_get_profile`)", 0), 0u) << wrong;
  // Of the three calls just the first reached the fake; the missing company and the numeric token
  // were refused before the client was used.
  EXPECT_EQ(fake.requests().size(), 1u) << "nothing is sent when an argument is refused";
  // The arguments are checked before the command logs its call, so a refused call leaves no such
  // line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("api_update_profile called"), std::string::npos) << line;
  // The log tells whether a token was given, not what it was.
  EXPECT_TRUE(log.has("INFO|api_save_profile called for email: a@b, auth_token: false"));
}

TEST_F(LocalBackendOverBridge, the_checks_report_reachable_and_unreachable) {
  fake.reply("GET", "/docs", {404, "", "text/plain"});
  start();
  EXPECT_EQ(call("test_backend_connection", {{"authToken", "tok"}}), R"(200 "Backend is reachable. Status: 404 Not Found")");
  // The body is a JSON string, so the closing quote follows the address.
  EXPECT_EQ(call("debug_backend_connection", nlohmann::json::object()),
            R"(200 "Backend connection successful! Status: 404 Not Found, URL: )" + fake.url() + "\"");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer tok");
  // With the fake stopped its port no longer answers, so the same two commands must now fail with
  // 422.
  fake.stop();
  const std::string tested = call("test_backend_connection", nlohmann::json::object());
  EXPECT_EQ(tested.rfind(R"(422 "Failed to connect to backend: )", 0), 0u) << tested;
  const std::string debugged = call("debug_backend_connection", nlohmann::json::object());
  EXPECT_EQ(debugged.rfind(R"(422 "Backend connection failed: )", 0), 0u) << debugged;
  EXPECT_EQ(on_task_pool.load(), 0);
}

TEST_F(LocalBackendOverBridge, a_hung_back_end_ends_the_call_at_the_time_limit) {
  fake.reply("POST", "/get-profile", {200, kSparseProfile, "application/json", {}, std::chrono::hours(1)});
  start(300ms);
  EXPECT_EQ(call("api_get_profile", {{"email", "a@b"}}), R"(422 "Request failed: Request timed out after 300ms")");
}

TEST_F(LocalBackendOverBridge, the_exit_ends_a_call_under_way_instead_of_waiting_for_it) {
  fake.reply("POST", "/get-profile", {200, kSparseProfile, "application/json", {}, std::chrono::hours(1)});
  // The limit is as long as the stall, so neither can end the call during the test; that leaves
  // the cancellation.
  start(std::chrono::hours(1));
  // The call blocks until it is answered, so it runs on a thread of its own while this one watches
  // the fake and then stops the work.
  auto hung = std::async(std::launch::async, [this] { return call("api_get_profile", {{"email", "a@b"}}); });
  while (fake.count("POST", "/get-profile") == 0) std::this_thread::sleep_for(5ms);
  // Reached once the fake has counted the request, so it stops a call that is truly under way. The
  // bridge is still running and can carry the cancellation error back to the caller.
  assembly.stop_model_work();
  EXPECT_EQ(hung.get(), R"(422 "Request failed: Request cancelled")");
}

}  // namespace
}  // namespace vl::test
