// The six webhook commands over a real store file, a real database and a loopback receiver:
// saving with fresh ids and trimmed URLs, replacing and removing by id, the counts, the test
// delivery, and the dispatch of a meeting to the endpoints it selects.
#include "webhooks/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <iterator>
#include <map>

#include "database/state.hpp"
#include "fakes/webhook_receiver.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::webhooks {
namespace {

using nlohmann::json;

// Time that jumps to the end of every wait at once, so retries cost no real time.
class InstantClock final : public rt::Clock {
 public:
  // The mutex pairs this read with the jump in sleep_plain, so a caller on another thread sees
  // either the old time or the new one.
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SystemTimePoint system_now() const override { return std::chrono::system_clock::now(); }
  // Neither the lock nor the condition variable is used: the call never blocks and never releases
  // the caller's lock. It tests ready, jumps to the deadline and tests once more, so a wait that
  // needs another thread to make ready true ends as a timeout.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return true;
    sleep_plain(deadline);
    return ready();
  }

 protected:
  void sleep_plain(TimePoint deadline) override {
    std::lock_guard lock(mutex_);
    // Time only moves forward. A deadline that has already passed leaves now_ as it is, which
    // keeps the clock steady.
    if (deadline > now_) now_ = deadline;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_ = std::chrono::steady_clock::now();
};

// Each test gets its own folder, key store, app and service, and reaches the commands by name with
// JSON arguments. The app starts without a database; a test that dispatches a meeting calls
// open_database first.
class WebhookCommands : public ::testing::Test {
 protected:
  WebhookCommands() {
    // The folder is asked for through a callback that captures the fixture, so the store must not
    // be used once the fixture is gone.
    auto store = std::make_shared<WebhookStore>(std::make_shared<StoreFiles>(), keys_,
                                                [this]() -> Result<std::filesystem::path> { return dir_.path(); });
    DeliveryOptions delivery;
    // The service gets only a pointer to clock_. Retries then wait on InstantClock, and three
    // failed attempts finish without a real pause.
    delivery.clock = &clock_;
    service_ = std::make_shared<WebhookService>(std::move(store), delivery);
    for (auto& [name, fn] : webhook_commands(service_)) commands_.emplace(std::string(name), fn);
  }

  // An unknown command name makes at() throw std::out_of_range, which fails the test at once
  // instead of looking like a refused command.
  CommandResult call(const std::string& name, const json& args = json::object()) {
    CommandContext context(app_, name, args, "main");
    return commands_.at(name)(context);
  }
  // A refused command is recorded as a failure, but the test goes on with a null value. The result
  // is dumped and parsed again into nlohmann::json, which sorts object keys, so a check of the
  // written key order must dump the result of call() instead.
  json ok_call(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error_text());
    return r ? json::parse(r->dump()) : json();
  }
  // The word "succeeded" stands in for an error text, so comparing with it by EXPECT_NE accepts a
  // refusal with any message.
  std::string error_of(const std::string& name, const json& args) {
    auto r = call(name, args);
    return r ? "succeeded" : r.error_text();
  }
  // A file that does not exist gives an empty string, the same as an empty file.
  std::string file_text() const {
    std::ifstream in(dir_ / kWebhooksStore, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Seeds one meeting, m1, with one transcript segment from 0.0 to 2.5 seconds. The ASSERT lines
  // leave only this function when they fail; the calling test still continues.
  void open_database() {
    auto manager = database::DatabaseManager::create(dir_ / "meeting_minutes.sqlite", dir_ / "meeting_minutes.db");
    ASSERT_TRUE(manager) << manager.error_text();
    app_.manage(std::make_shared<database::AppState>(database::AppState{std::move(manager).value()}));
    auto c = app_.try_state<database::AppState>()->db_manager.pool().acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Planning', '2026-03-01 09:00:00', "
        "'2026-03-01 09:30:00');"
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker) "
        "VALUES ('t1', 'm1', 'hello', '00:00', 0.0, 2.5, 'You');"));
  }
  // Keys in extra overwrite the defaults here, so a test can put its own id over the empty one.
  // The merge is shallow: a given includes object is taken whole.
  json endpoint(const std::string& url, json extra = json::object()) {
    json e = {{"id", ""}, {"url", url}};
    e.update(extra);
    return e;
  }

  // Declaration order matters. clock_ and dir_ come before the service, so they are destroyed
  // after it, and keys_ builds its key file path from dir_, which must already exist.
  InstantClock clock_;
  test::TempDir dir_;
  std::shared_ptr<secrets::KeyStore> keys_ = std::make_shared<secrets::KeyStore>(
      secrets::KeyStoreOptions{.key_file = (dir_ / "secret.key").string(), .use_secret_service = false});
  shell::App app_;
  std::shared_ptr<WebhookService> service_;
  std::map<std::string, CommandFn> commands_;
};

TEST_F(WebhookCommands, save_gives_new_endpoints_an_id_trims_the_url_and_replaces_by_id_in_place) {
  EXPECT_EQ(ok_call("webhook_list"), json::array());
  // An id of blanks counts as no id, so this endpoint is new and gets one of its own.
  json list = ok_call("webhook_save", {{"endpoint", endpoint("  https://one.example/hook  ", {{"id", "  "}})}});
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"];
  EXPECT_EQ(id.size(), 36u);
  // In the 36 character text form of a UUID, index 14 follows 8 digits, a dash, 4 digits and a
  // dash. It holds the version, here 4 for a random UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(list[0]["url"], "https://one.example/hook");
  EXPECT_EQ(list[0]["includes"]["segments"], false);

  list = ok_call("webhook_save", {{"endpoint", endpoint("https://two.example/hook", {{"secret", "s"}})}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["secret"], "") << "the secret never goes back to the interface";
  EXPECT_EQ(list[1]["hasSecret"], true);
  EXPECT_EQ(list[0]["hasSecret"], false);
  // The id matches the first entry, so the list stays at two and the edited endpoint keeps
  // position 0 instead of moving to the end.
  list = ok_call("webhook_save", {{"endpoint", endpoint("https://one.example/v2", {{"id", id}, {"label", "First"}})}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["label"], "First");
  EXPECT_EQ(ok_call("webhook_list"), list);

  // The bytes are compared around the refused save: validation has to come before any write.
  const std::string before = file_text();
  EXPECT_EQ(error_of("webhook_save", {{"endpoint", endpoint("ftp://x.example/")}}),
            "Webhook URL must use http or https, got 'ftp'");
  EXPECT_EQ(file_text(), before);
  EXPECT_NE(error_of("webhook_save", json::object()).find("endpoint"), std::string::npos);
}

// The interface sends an endpoint back as it got it: without the secret, saying one is set.
TEST_F(WebhookCommands, an_endpoint_sent_back_without_its_secret_keeps_the_stored_one) {
  test::WebhookReceiver receiver("kept-secret");
  json list = ok_call("webhook_save", {{"endpoint", endpoint(receiver.url(), {{"secret", "kept-secret"}})}});
  // This copy has an empty secret and hasSecret true, which together mean that the stored secret
  // stays.
  json edited = list[0];
  edited["label"] = "Renamed";
  list = ok_call("webhook_save", {{"endpoint", edited}});
  EXPECT_EQ(list[0]["label"], "Renamed");
  EXPECT_EQ(list[0]["hasSecret"], true);
  EXPECT_EQ(file_text().find("kept-secret"), std::string::npos);

  // The endpoint passed in carries no secret. The receiver checks signatures with kept-secret, so
  // a valid one shows that the command looked the secret up by itself.
  EXPECT_EQ(ok_call("webhook_test", {{"endpoint", list[0]}})["success"], true);
  EXPECT_TRUE(receiver.received()[0].signature_valid) << "the test signs with the stored secret";

  edited = list[0];
  edited["hasSecret"] = false;
  list = ok_call("webhook_save", {{"endpoint", edited}});
  EXPECT_EQ(list[0]["hasSecret"], false) << "an empty secret without the flag clears it";
}

TEST_F(WebhookCommands, repeated_ids_in_the_file_replace_the_first_and_delete_all) {
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the next command reads it.
  std::ofstream(dir_ / kWebhooksStore) << R"({"endpoints":[{"id":"d","url":"https://a/1"},{"id":"x","url":"https://a/2"},)"
                                          R"({"id":"d","url":"https://a/3"}]})";
  json list = ok_call("webhook_save", {{"endpoint", {{"id", "d"}, {"url", "https://a/new"}}}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["url"], "https://a/new");
  EXPECT_EQ(list[2]["url"], "https://a/3");
  // Deleting an unknown id is no error; the answer is the unchanged list.
  EXPECT_EQ(ok_call("webhook_delete", {{"endpointId", "nobody"}}).size(), 3u);
  list = ok_call("webhook_delete", {{"endpointId", "d"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "x");
}

TEST_F(WebhookCommands, availability_counts_enabled_and_auto_send_endpoints) {
  EXPECT_EQ(call("webhook_availability")->dump(), R"({"enabled":true,"autoSendCount":0,"totalCount":0})");
  ok_call("webhook_save", {{"endpoint", endpoint("https://a/1")}});
  ok_call("webhook_save", {{"endpoint", endpoint("https://a/2", {{"autoSend", false}})}});
  // The third endpoint is disabled and counts nowhere, although autoSend defaults to true. Of the
  // other two only the first sends by itself, which gives autoSendCount 1 and totalCount 2.
  ok_call("webhook_save", {{"endpoint", endpoint("https://a/3", {{"enabled", false}})}});
  EXPECT_EQ(call("webhook_availability")->dump(), R"({"enabled":true,"autoSendCount":1,"totalCount":2})");

  // A list of the wrong shape is refused by every command, and stays as it is.
  const std::string wrong = R"({"endpoints":{"id":"a"}})";
  // The file is replaced directly after the service has already used it, and the commands below
  // must see the new text, not the list from before.
  std::ofstream(dir_ / kWebhooksStore) << wrong;
  for (const char* command : {"webhook_availability", "webhook_list"})
    EXPECT_EQ(error_of(command, json::object()),
              "Failed to read webhook configuration: invalid type: map, expected a sequence") << command;
  EXPECT_EQ(error_of("webhook_save", {{"endpoint", endpoint("https://a/4")}}),
            "Failed to read webhook configuration: invalid type: map, expected a sequence");
  EXPECT_EQ(file_text(), wrong);
}

TEST_F(WebhookCommands, test_delivery_sends_the_sample_and_reports_a_refusal_as_a_result) {
  test::WebhookReceiver receiver("k");
  receiver.then({400, "bad"});
  // The command itself succeeds even though the delivery fails; the refusal is in the result
  // fields. A 400 is not retried, hence one attempt.
  json result = ok_call("webhook_test", {{"endpoint", endpoint(receiver.url(), {{"id", "t"}, {"secret", "k"}})}});
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["status"], 400);
  EXPECT_EQ(result["attempts"], 1);
  EXPECT_EQ(result["error"], "Endpoint responded with HTTP 400");
  EXPECT_EQ(result["responseExcerpt"], "bad");
  ASSERT_EQ(receiver.count(), 1u);
  const auto got = receiver.received()[0];
  EXPECT_TRUE(got.signature_valid);
  EXPECT_EQ(got.header("X-Vantiro-Event"), "webhook.test");
  EXPECT_EQ(json::parse(got.body)["meeting"]["id"], "test-meeting-0000");
  EXPECT_EQ(file_text(), "") << "a test reads and writes no store";

  // A missing URL is an error of the command, not a delivery result, and the unchanged request
  // count shows that nothing was sent.
  EXPECT_EQ(error_of("webhook_test", {{"endpoint", endpoint("")}}), "Webhook URL is required");
  EXPECT_EQ(receiver.count(), 1u);
}

TEST_F(WebhookCommands, dispatch_serves_the_selected_endpoints_in_order_with_their_own_includes) {
  open_database();
  EXPECT_EQ(ok_call("webhook_dispatch_meeting", {{"meetingId", "m1"}}).dump(), R"({"dispatched":false,"results":[]})");

  test::WebhookReceiver first, second;
  // Three 503 answers use up the three attempts of the first dispatch. Later requests to this
  // receiver get its default answer, a success.
  first.then({503, ""});
  first.then({503, ""});
  first.then({503, ""});
  WebhookIncludes bare{false, false, false, false, false};
  ok_call("webhook_save", {{"endpoint", endpoint(first.url("/a"), {{"includes", json::parse(bare.to_json().dump())}})}});
  // Only segments is named here. The other parts take their defaults, so this endpoint also
  // receives the vantiro block that the first one switches off.
  ok_call("webhook_save", {{"endpoint", endpoint(second.url("/b"), {{"autoSend", false}, {"includes", {{"segments", true}}}})}});
  ok_call("webhook_save", {{"endpoint", endpoint(second.url("/off"), {{"enabled", false}})}});

  json only_auto = ok_call("webhook_dispatch_meeting", {{"meetingId", "m1"}, {"onlyAutoSend", true}});
  ASSERT_EQ(only_auto["results"].size(), 1u);
  EXPECT_EQ(only_auto["results"][0]["attempts"], 3) << "the 503s are retried";
  EXPECT_EQ(second.count(), 0u);

  // A null onlyAutoSend counts as not given, so both enabled endpoints are served, in list order.
  // The disabled /off endpoint is left out of the results.
  json all = ok_call("webhook_dispatch_meeting", {{"meetingId", "m1"}, {"onlyAutoSend", nullptr},
                                                  {"vantiro", {{"appointmentId", "ap"}, {"attendeeNames", {"Ada"}}}}});
  EXPECT_EQ(all["dispatched"], true);
  ASSERT_EQ(all["results"].size(), 2u);
  EXPECT_EQ(all["results"][0]["success"], true);
  EXPECT_EQ(all["results"][1]["success"], true);
  // The first receiver still holds the three requests of the earlier dispatch, so back() picks the
  // body of this one.
  const json to_first = json::parse(first.received().back().body);
  const json to_second = json::parse(second.received().back().body);
  EXPECT_FALSE(to_first.contains("transcript"));
  EXPECT_FALSE(to_first.contains("vantiro"));
  EXPECT_EQ(to_second["transcript"]["segments"][0]["end"], 2.5);
  EXPECT_EQ(to_second["vantiro"]["attendeeNames"], json::array({"Ada"}));
  EXPECT_NE(first.received().back().header("X-Vantiro-Delivery"), second.received().back().header("X-Vantiro-Delivery"));

  // An unknown meeting does not fail the command. Each of the two selected endpoints gets a result
  // with no attempts and a null status.
  json missing = ok_call("webhook_dispatch_meeting", {{"meetingId", "nope"}});
  ASSERT_EQ(missing["results"].size(), 2u);
  for (const auto& r : missing["results"]) {
    EXPECT_EQ(r["attempts"], 0);
    EXPECT_EQ(r["error"], "Meeting nope not found");
    EXPECT_EQ(r["status"], nullptr);
  }
  // The malformed vantiro argument must be refused before the first delivery starts, so the total
  // number of requests may not grow.
  const std::size_t sent = first.count() + second.count();
  EXPECT_NE(error_of("webhook_dispatch_meeting", {{"meetingId", "m1"}, {"vantiro", {{"attendeeNames", nullptr}}}}),
            "succeeded");
  EXPECT_EQ(first.count() + second.count(), sent);
}

TEST_F(WebhookCommands, dispatch_without_a_database_is_refused) {
  // No database state is registered with the app here, and the command must answer with an error.
  EXPECT_NE(error_of("webhook_dispatch_meeting", {{"meetingId", "m1"}}), "succeeded");
}

}  // namespace
}  // namespace vl::webhooks
