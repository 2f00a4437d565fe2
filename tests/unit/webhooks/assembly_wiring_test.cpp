// Webhooks in the assembly the program runs: the commands answer through the same dispatcher and
// executors as run() builds, the test delivery and the dispatch run on the model executor, and a
// meeting whose summary has been stored reaches the auto-send endpoints only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/assembly.hpp"
#include "app/bridge_calls.hpp"
#include "app/dispatcher.hpp"
#include "database/state.hpp"
#include "fakes/webhook_receiver.hpp"
#include "runtime/task_pool.hpp"
#include "summary/summary_service.hpp"
#include "support/test_env.hpp"
#include "webhooks/service.hpp"

namespace vl::app {
namespace {

using nlohmann::json;

// Builds the whole program in a temporary data directory and drives webhooks through its commands
// and through the hook that fires when a summary is stored, with local receivers recording what
// arrives. Commands go through the bridge and give their answer back directly, so their effects
// can be checked at once. The hook gives no answer to wait on, so the tests poll the receiver
// every 5 ms for up to 30 seconds before reading a delivery. The database is not opened by the
// assembly; a test that needs meetings opens it first, and without it a dispatch is answered with
// 422.
bool wait_until_received(const test::WebhookReceiver& receiver, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (receiver.count() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class WebhooksInTheAssembly : public ::testing::Test {
 protected:
  // The destructor body runs before any member is destroyed, so the assembly is shut down while
  // the app, the dispatcher and the directory still exist.
  ~WebhooksInTheAssembly() override { assembly_.shutdown(); }

  // "<status> <body>", answered as the bridge answers the interface.
  std::string invoke(const std::string& command, const json& args) {
    auto reply = answer_bridge_call(dispatcher_, {command, args.dump(), "main"});
    return std::to_string(reply.status) + " " + reply.body;
  }
  // The first four characters are the status and a space; what follows is the JSON body, and an
  // empty body becomes a null value. The check is not fatal because gtest's fatal assertions need
  // a void function, so after a failure the body is still parsed.
  json invoke_ok(const std::string& command, const json& args) {
    const std::string text = invoke(command, args);
    EXPECT_EQ(text.substr(0, 4), "200 ") << command << ": " << text;
    return text.size() > 4 ? json::parse(text.substr(4)) : json();
  }
  // A fatal assertion in here ends only this helper, and the calling test carries on. The meeting
  // gets a completed summary whose stored result holds the markdown that the payload is later
  // expected to carry.
  void open_database_with_meeting() {
    auto manager = database::DatabaseManager::create(dir_ / "meeting_minutes.sqlite", dir_ / "meeting_minutes.db");
    ASSERT_TRUE(manager) << manager.error_text();
    ASSERT_TRUE(app_.manage(std::make_shared<database::AppState>(database::AppState{std::move(manager).value()})));
    auto c = app_.try_state<database::AppState>()->db_manager.pool().acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m-done', 'Retro', '2026-03-01 09:00:00', "
        "'2026-03-01 09:30:00');"
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m-done', "
        "'completed', '2026-03-01 09:31:00', '2026-03-01 09:31:00', '{\"markdown\":\"## Done\"}');"));
  }

  // The order of these members matters, as they are initialized from top to bottom: the directory
  // exists before the variable that points at it, both come before assemble() runs in the
  // initializer of made_, and the dispatcher comes last because it uses the assembled commands.
  test::TempDir dir_;
  test::ScopedEnv data_{"VANTIRO_DATA_DIR", dir_.path().string()};
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", ""};
  shell::App app_;
  Assembly assembly_;
  // An initializer cannot assert, so the outcome is kept here and each test checks it first.
  Status made_ = assemble(assembly_, app_);
  // The first function posts ordinary work and the second posts model work. Both look up the
  // executor in assembly_ when a task is posted.
  Dispatcher dispatcher_{app_, assembly_.commands,
                         [this](std::function<void()> task) { return assembly_.tasks->post(std::move(task)); },
                         [this](std::function<void()> task) { return assembly_.model_work->post(std::move(task)); }};
};

TEST_F(WebhooksInTheAssembly, test_delivery_answers_from_the_running_program_on_the_model_executor) {
  ASSERT_TRUE(made_) << made_.error_text();
  for (const char* name : {"webhook_test", "webhook_dispatch_meeting"})
    EXPECT_EQ(assembly_.commands.find(name)->name->kind, CommandKind::model) << name;
  // The app must hand out the very same service object as the assembly; two instances could hold
  // different endpoints.
  EXPECT_EQ(app_.try_state<webhooks::WebhookService>(), assembly_.webhooks);

  test::WebhookReceiver receiver("shared-secret");
  // The empty id asks for a new endpoint. The save answers with the list of endpoints, whose first
  // entry is then passed to the test delivery.
  json endpoint = {{"id", ""}, {"label", "Receiver"}, {"url", receiver.url()}, {"secret", "shared-secret"},
                   {"headers", {{{"name", "Authorization"}, {"value", "Bearer header-token"}}}}};
  json list = invoke_ok("webhook_save", {{"endpoint", endpoint}});
  ASSERT_EQ(list.size(), 1u);
  json result = invoke_ok("webhook_test", {{"endpoint", list[0]}});
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["status"], 200);
  ASSERT_EQ(receiver.count(), 1u);
  EXPECT_TRUE(receiver.received()[0].signature_valid);
  EXPECT_EQ(receiver.received()[0].header("Authorization"), "Bearer header-token");
  // The endpoint was saved without an autoSend value and still counts, so sending automatically is
  // the default.
  EXPECT_EQ(invoke_ok("webhook_availability", json::object())["autoSendCount"], 1);

  // The file is read as raw text to show that neither the signing secret nor the header value is
  // written in plain form, although both were used in the delivery above.
  std::ifstream file(dir_ / "webhooks.json");
  const std::string stored{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(stored.find("shared-secret"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("header-token"), std::string::npos) << stored;
  EXPECT_EQ(invoke("webhook_dispatch_meeting", {{"meetingId", "m"}}).substr(0, 4), "422 ") << "no database yet";
}

TEST_F(WebhooksInTheAssembly, a_stored_summary_sends_the_meeting_to_the_auto_send_endpoints_only) {
  ASSERT_TRUE(made_) << made_.error_text();
  open_database_with_meeting();
  test::WebhookReceiver automatic("a"), by_hand("b");
  invoke_ok("webhook_save", {{"endpoint", {{"id", ""}, {"url", automatic.url()}, {"secret", "a"}}}});
  // Turning autoSend off keeps the endpoint enabled but out of automatic sends, which the counts
  // at the end tell apart.
  invoke_ok("webhook_save", {{"endpoint", {{"id", ""}, {"url", by_hand.url()}, {"secret", "b"}, {"autoSend", false}}}});

  ASSERT_TRUE(assembly_.summary->summary_stored) << "the summary service is connected to the dispatch";
  assembly_.summary->summary_stored("m-done");
  ASSERT_TRUE(wait_until_received(automatic, 1));
  const auto got = automatic.received()[0];
  EXPECT_TRUE(got.signature_valid);
  EXPECT_EQ(got.header("X-Vantiro-Event"), "meeting.completed");
  const json payload = json::parse(got.body);
  EXPECT_EQ(payload["meeting"]["id"], "m-done");
  EXPECT_EQ(payload["summary"]["markdown"], "## Done");

  // By hand, every enabled endpoint is served.
  json all = invoke_ok("webhook_dispatch_meeting", {{"meetingId", "m-done"}});
  ASSERT_EQ(all["results"].size(), 2u);
  // The exact counts also cover the automatic send: one delivery here means that the stored
  // summary did not reach this endpoint, and the two at the other are one automatic and one by
  // hand.
  EXPECT_EQ(by_hand.count(), 1u);
  EXPECT_EQ(automatic.count(), 2u);
}

// The payload tells the receiver which appointment the meeting belongs to and who attended, from
// what the meeting stores; a meeting with another kind of calendar link, or none, names nobody.
TEST_F(WebhooksInTheAssembly, a_meeting_linked_to_an_appointment_sends_its_appointment_and_attendees) {
  ASSERT_TRUE(made_) << made_.error_text();
  open_database_with_meeting();
  auto c = app_.try_state<database::AppState>()->db_manager.pool().acquire();
  ASSERT_TRUE(c);
  // The three keys cover the choices: an appointment with an id, another kind of link, and an
  // appointment whose id is blank, which counts as no link. The last two have participants stored,
  // so their empty attendee lists show that the names are held back and not merely missing.
  ASSERT_TRUE((*c)->execute_script(
      "INSERT INTO meetings (id, title, created_at, updated_at, calendar_event_key, participants) VALUES "
      "('m-apt', 'Planning', '2026-03-02 09:00:00', '2026-03-02 09:30:00', 'appointment:apt-7', '[\"Ann\",\"Bo Li\"]'),"
      "('m-other', 'Chat', '2026-03-02 10:00:00', '2026-03-02 10:30:00', 'local:2026-03-02:Chat', '[\"Cy\"]'),"
      "('m-blank', 'Sync', '2026-03-02 11:00:00', '2026-03-02 11:30:00', 'appointment: ', '[\"Di\"]');"));
  test::WebhookReceiver receiver("s");
  invoke_ok("webhook_save", {{"endpoint", {{"id", ""}, {"url", receiver.url()}, {"secret", "s"}}}});

  const struct {
    const char* meeting;
    json appointment;
    json attendees;
  } cases[] = {
      {"m-apt", "apt-7", json::array({"Ann", "Bo Li"})},
      {"m-other", nullptr, json::array()},
      {"m-blank", nullptr, json::array()},
      {"m-done", nullptr, json::array()},
  };
  // The receiver keeps all deliveries, so this is a running total: the second meeting waits for
  // two and reads index 1. Waiting before the next meeting is sent keeps each delivery matched to
  // its case.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    assembly_.summary->summary_stored(c.meeting);
    ASSERT_TRUE(wait_until_received(receiver, ++sent)) << c.meeting;
    const auto got = receiver.received()[sent - 1];
    EXPECT_TRUE(got.signature_valid) << c.meeting;
    const json payload = json::parse(got.body);
    EXPECT_EQ(payload["meeting"]["id"], c.meeting);
    EXPECT_EQ(payload["vantiro"]["appointmentId"], c.appointment) << c.meeting;
    EXPECT_EQ(payload["vantiro"]["attendeeNames"], c.attendees) << c.meeting;
    EXPECT_EQ(payload["vantiro"]["hostEmail"], nullptr) << "no account is connected";
  }
}

}  // namespace
}  // namespace vl::app
