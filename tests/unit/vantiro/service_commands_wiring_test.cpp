// The upload, calendar and search commands in the program's assembly: each is bound, runs on the
// executor for peer calls, reads its arguments and the stored account at the call, and answers
// from the service's fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "fakes/vantiro_service_fake.hpp"
#include "support/test_env.hpp"
#include "unit/vantiro/assembled_service.hpp"
#include "vantiro/credentials.hpp"

namespace vl::app {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::VantiroServiceFake;

using ServiceCommands = test::AssembledWithService;

// The order matters: the calls before `save_credentials` need a store without an account, and the
// counts at the end cover every call made in the test.
TEST_F(ServiceCommands, all_five_answer_from_the_service_with_the_stored_account) {
  ASSERT_TRUE(made_) << made_.error_text();
  for (const char* name : {"vantiro_sync_transcription", "vantiro_get_calendar_scopes", "vantiro_get_calendar_events",
                           "vantiro_search_contacts", "vantiro_search_conversations"}) {
    auto bound = assembly_.commands.find(name);
    ASSERT_TRUE(bound) << name << " is not bound";
    EXPECT_EQ(bound->name->kind, CommandKind::model) << name;
  }

  // Without an account: refused, except a search too short to send.
  EXPECT_EQ(call("vantiro_get_calendar_scopes", json::object()).error_text(), "Not connected to vantiro");
  EXPECT_EQ(call("vantiro_sync_transcription", {{"appointmentId", "a-1"}}).error_text(), "Not connected to vantiro");
  // Trimmed, the query is a single letter. It answers with an empty list although no account is
  // stored, so the length check has to come before the account check.
  auto short_query = call("vantiro_search_contacts", {{"query", " L "}});
  ASSERT_TRUE(short_query) << short_query.error_text();
  EXPECT_EQ(short_query->dump(), "[]");
  // Covers all three calls so far: neither the two refusals nor the short search reached the
  // service.
  EXPECT_TRUE(service_.requests().empty());

  // The assembly was made before the account existed, and the same bound commands must find it
  // from here on.
  ASSERT_TRUE(vantiro::save_credentials(app_, {VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId,
                                               "ada@example.org", "Ada Lovelace"}));
  // The list includes the account's own person, `user-1`; the scopes answer below names that id as
  // `meId` and leaves it out of `people`.
  service_.reply("GET", VantiroServiceFake::kScopes,
                 FakeReply(200, R"({"user":{"items":[{"id":"p-2","name":"Grace"},{"id":"user-1","name":"Ada"}]}})"));
  // The own calendar answers with a bare array, while the other person's wraps its list in an
  // `events` object; the merged result below needs both forms to be read.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents,
                 FakeReply(200, R"([{"title":"Mine","start":"2025-03-04T10:00:00Z","end":"e","origin":"local","appointmentId":"a-1"}])"));
  service_.person_calendar("p-2", R"({"events":[{"title":"Theirs","start":"2025-03-04T09:00:00Z","end":"e","origin":"google"}]})");
  service_.reply("GET", VantiroServiceFake::kCrm, FakeReply(200, R"({"result":[{"item":{"id":"c1","firstName":"Ann","lastName":"Lee"}}]})"));
  service_.reply("GET", VantiroServiceFake::kConversations,
                 FakeReply(200, R"({"conversations":[{"source":"email","id":"v1","unreadCount":1}]})"));

  // The id holds a space and a slash to test the path encoding, and the null summary tests how an
  // absent optional is sent.
  auto uploaded = call("vantiro_sync_transcription",
                       {{"appointmentId", "a 1/x"}, {"transcription", "Hello."}, {"summary", nullptr},
                        {"actualStartAt", "2025-03-04T10:00:00Z"}, {"actualEndAt", "2025-03-04T10:30:00Z"}});
  ASSERT_TRUE(uploaded) << uploaded.error_text();
  EXPECT_EQ(uploaded->dump(), R"({"ok":true,"refused":false,"message":null})");
  const auto sent = service_.requests_to("PATCH", VantiroServiceFake::transcription_path("a 1/x"));
  ASSERT_EQ(sent.size(), 1u);
  // The slash in the id becomes %2F, so the id stays one path segment; left as it is, it would
  // split the path and address something else.
  EXPECT_EQ(sent[0].target, "/v4/appointment/a%201%2Fx/transcription");
  // The null summary is left out of the body and not sent as null, and the appointment id travels
  // only in the path.
  EXPECT_EQ(sent[0].body, R"({"actualEndAt":"2025-03-04T10:30:00Z","actualStartAt":"2025-03-04T10:00:00Z","transcription":"Hello."})");

  service_.then("PATCH", VantiroServiceFake::transcription_path("a-2"), FakeReply(409, R"({"message":"Already synced"})"));
  auto refused = call("vantiro_sync_transcription", {{"appointmentId", "a-2"}});
  // A 409 is a successful command with `refused` set, not an error, so the caller can tell a
  // refusal by the service from a call that failed.
  ASSERT_TRUE(refused) << refused.error_text();
  EXPECT_EQ(refused->dump(), R"({"ok":false,"refused":true,"message":"Already synced"})");

  auto scopes = call("vantiro_get_calendar_scopes", json::object());
  ASSERT_TRUE(scopes) << scopes.error_text();
  EXPECT_EQ(scopes->dump(), R"({"meId":"user-1","people":[{"id":"p-2","name":"Grace","email":null,"photoUrl":null}]})");

  // `people` only supplies names: Grace is listed and becomes `ownerName` of her event, while
  // `user-1` is not and gets null. The extra braces make `people` an array holding one object.
  auto events = call("vantiro_get_calendar_events",
                     {{"start", "2025-03-04T00:00:00Z"}, {"end", "2025-03-04T23:59:59Z"},
                      {"userIds", {"user-1", "p-2"}}, {"people", {{{"id", "p-2"}, {"name", "Grace"}}}}});
  ASSERT_TRUE(events) << events.error_text();
  // Events of all calendars are merged by start: 09:00 precedes 10:00 although `user-1` was asked
  // for first. The key comes from the appointment id if there is one, otherwise from origin, start
  // and title. Comparing parsed values leaves the order of keys out of the test.
  EXPECT_EQ(plain(events), json::parse(R"([
      {"eventKey":"google:2025-03-04T09:00:00Z:Theirs","appointmentId":null,"title":"Theirs","start":"2025-03-04T09:00:00Z",
       "end":"e","attendees":[],"origin":"google","allDay":false,"meetingLink":null,"ownerUserId":"p-2","ownerName":"Grace"},
      {"eventKey":"appointment:a-1","appointmentId":"a-1","title":"Mine","start":"2025-03-04T10:00:00Z",
       "end":"e","attendees":[],"origin":"local","allDay":false,"meetingLink":null,"ownerUserId":"user-1","ownerName":null}])"));
  // An empty `userIds` is valid and reads the account's own calendar, whose events then carry no
  // owner; `people` may be null.
  auto own = call("vantiro_get_calendar_events", {{"start", "s"}, {"end", "e"}, {"userIds", json::array()}, {"people", nullptr}});
  ASSERT_TRUE(own) << own.error_text();
  EXPECT_EQ(plain(own).size(), 1u);
  EXPECT_TRUE(plain(own)[0]["ownerUserId"].is_null());

  auto contacts = call("vantiro_search_contacts", {{"query", " Lee "}});
  ASSERT_TRUE(contacts) << contacts.error_text();
  EXPECT_EQ(contacts->dump(),
            R"([{"id":"c1","name":"Ann Lee","email":null,"phone":null,"company":null,"nextAppointment":null}])");
  // The term was trimmed before sending. As this is the first request to that path, it also shows
  // again that the one-letter search was not sent.
  EXPECT_EQ(service_.requests_to("GET", VantiroServiceFake::kCrm).at(0).target, "/crm?searchTerm=Lee&limit=5&page=1");
  auto conversations = call("vantiro_search_conversations", {{"query", "ann"}});
  ASSERT_TRUE(conversations) << conversations.error_text();
  EXPECT_EQ(conversations->dump(),
            R"([{"source":"email","id":"v1","contactName":null,"lastMessagePreview":null,"lastMessageAt":null,"unreadCount":1,"lastMessageDirection":null}])");

  EXPECT_EQ(task_spawns_.load(), 0) << "a peer call was queued on the pool that answers commands";
  // Ten is the number of `call` uses above, counting the two refused for want of an account and
  // the short search; adding or removing a call changes it.
  EXPECT_EQ(model_spawns_.load(), 10);
}

TEST_F(ServiceCommands, malformed_arguments_are_refused_before_anything_is_sent) {
  ASSERT_TRUE(made_) << made_.error_text();
  // An account is stored so that a refusal can only come from the arguments and not from the
  // missing connection.
  ASSERT_TRUE(vantiro::save_credentials(app_, {VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId,
                                               std::nullopt, std::nullopt}));
  struct Case {
    const char* command;
    json args;
    const char* error;  // a prefix of the error text
  };
  // Optional arguments may be absent or null, but a wrong type is still refused, as with `summary`
  // 3. `userIds` may be empty but not absent, one element that is no string spoils the whole list,
  // and a person needs a name besides the id. A null does not count as a `query`.
  const std::vector<Case> cases = {
      {"vantiro_sync_transcription", json::object(),
       "invalid args `appointmentId` for command `vantiro_sync_transcription`"},
      {"vantiro_sync_transcription", {{"appointmentId", 7}},
       "invalid args `appointmentId` for command `vantiro_sync_transcription`"},
      {"vantiro_sync_transcription", {{"appointmentId", "a"}, {"summary", 3}},
       "invalid args `summary` for command `vantiro_sync_transcription`"},
      {"vantiro_get_calendar_events", {{"start", "s"}, {"end", "e"}},
       "invalid args `userIds` for command `vantiro_get_calendar_events`"},
      {"vantiro_get_calendar_events", {{"start", "s"}, {"end", "e"}, {"userIds", {"a", 1}}},
       "invalid args `userIds` for command `vantiro_get_calendar_events`"},
      {"vantiro_get_calendar_events", {{"start", "s"}, {"userIds", json::array()}},
       "invalid args `end` for command `vantiro_get_calendar_events`"},
      {"vantiro_get_calendar_events",
       {{"start", "s"}, {"end", "e"}, {"userIds", json::array()}, {"people", {{{"id", "p"}}}}},
       "invalid args `people` for command `vantiro_get_calendar_events`"},
      {"vantiro_search_contacts", json::object(), "invalid args `query` for command `vantiro_search_contacts`"},
      {"vantiro_search_conversations", {{"query", nullptr}},
       "invalid args `query` for command `vantiro_search_conversations`"},
  };
  for (const auto& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args.dump();
    EXPECT_TRUE(result.error_text().starts_with(c.error)) << result.error_text();
  }
  // Checked once after the loop, so it covers every case: no malformed call got as far as a
  // request.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace vl::app
