// The calendar page's views against the service's fake: whose calendars may be shown, and the
// events of several people fetched at once, merged, de-duplicated, labelled and sorted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit/vantiro/stored_account.hpp"
#include "vantiro/calendar_view.hpp"

namespace vl::vantiro {
namespace {

using test::FakeReply;
using test::VantiroServiceFake;

// The expected texts below spell this id out as "user-1".
const std::string kMe = VantiroServiceFake::kUserId;

// The key doubles as the title, and neither is escaped. `extra` is placed before the closing brace
// and must start with a comma.
std::string event(const std::string& key, const std::string& start, const std::string& extra = "") {
  return R"({"eventKey":")" + key + R"(","title":")" + key + R"(","start":")" + start +
         R"(","end":"2025-03-04T23:00:00Z","origin":"google")" + extra + "}";
}

// (eventKey, ownerUserId, ownerName) of each event, in order.
std::vector<std::string> labels(const std::vector<CalendarEventView>& events) {
  // An absent owner is written as "null", so a result with no owner can be told from one with an
  // owner but no name, such as "e2|p/2|null".
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.eventKey + "|" + e.ownerUserId.value_or("null") + "|" + e.ownerName.value_or("null"));
  return out;
}

// Leaving `people` out passes no list at all, in which case events of other people keep their id
// but get no name.
CalendarEventsQuery query_of(std::vector<std::string> ids, std::optional<std::vector<CalendarPerson>> people = {}) {
  return {"2025-03-04T00:00:00Z", "2025-03-04T23:59:59Z", std::move(ids), std::move(people)};
}

class CalendarViews : public StoredAccountTest {};

TEST_F(CalendarViews, scopes_leave_out_the_user_and_sort_by_lower_cased_name) {
  // Both entries for user-1 are dropped, whatever their name. "anna" and "Anna" are equal once
  // lower-cased and keep the order in which they arrived. The two entries for p-bert both stay,
  // since people are not de-duplicated.
  service_.reply("GET", VantiroServiceFake::kScopes, FakeReply(200, R"({"team":{"items":[{"id":"t"}]},"user":{"items":[
      {"id":"p-omer","name":"Ömer"},{"id":"user-1","name":"Ada"},{"id":"p-bert","name":"Bert","email":"b@x.org"},
      {"id":"p-anna","name":"anna","photoUrl":"https://x/a.png","extra":1},{"id":"p-Anna","name":"Anna"},
      {"id":"p-bert","name":"Bert"},{"id":"user-1","name":"Ada again"}]}})"));
  auto scopes = calendar_scopes(account_client());
  ASSERT_TRUE(scopes) << scopes.error_text();
  // Both sides are parsed before comparing, so the order of the keys does not matter here, but the
  // order of the people does.
  EXPECT_EQ(nlohmann::json::parse(scopes->to_json().dump()), nlohmann::json::parse(R"({"meId":"user-1","people":[
      {"id":"p-anna","name":"anna","email":null,"photoUrl":"https://x/a.png"},
      {"id":"p-Anna","name":"Anna","email":null,"photoUrl":null},
      {"id":"p-bert","name":"Bert","email":"b@x.org","photoUrl":null},
      {"id":"p-bert","name":"Bert","email":null,"photoUrl":null},
      {"id":"p-omer","name":"Ömer","email":null,"photoUrl":null}]})"));
  const auto sent = service_.requests_to("GET", VantiroServiceFake::kScopes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/scopes");
  EXPECT_EQ(sent[0].header("Content-Type"), "");
}

TEST_F(CalendarViews, scopes_without_a_user_group_are_empty_and_failures_are_the_clients_text) {
  for (const char* body : {R"({"team":{"items":[]}})", R"({"user":null})", R"({"user":{}})"}) {
    service_.then("GET", VantiroServiceFake::kScopes, FakeReply(200, body));
    auto scopes = calendar_scopes(account_client());
    ASSERT_TRUE(scopes) << body << ": " << scopes.error_text();
    EXPECT_EQ(scopes->to_json().dump(), R"({"meId":"user-1","people":[]})") << body;
  }
  service_.then("GET", VantiroServiceFake::kScopes, FakeReply(500, "boom"));
  EXPECT_EQ(calendar_scopes(account_client()).error_text(), "vantiro answered 500 Internal Server Error for /scopes");
  // The error starts with the path and the reader's own message. The prefix is compared because
  // the text goes on after it.
  service_.then("GET", VantiroServiceFake::kScopes, FakeReply(200, R"({"user":{"items":[{"id":"x"}]}})"));
  EXPECT_TRUE(calendar_scopes(account_client()).error_text().starts_with("Unexpected response from /scopes: missing field `name`"));

  // Without a stored account the call ends before a request is sent. The count of 5 is made up of
  // three empty answers, one 500 and one unreadable body.
  EmptyStore empty;
  EXPECT_EQ(calendar_scopes(empty.store).error_text(), "Not connected to vantiro");
  EXPECT_EQ(service_.count("GET", VantiroServiceFake::kScopes), 5u);
}

TEST_F(CalendarViews, one_calendar_of_the_user_is_the_unified_one_without_an_owner) {
  service_.reply("GET", VantiroServiceFake::kCalendarEvents,
                 FakeReply(200, "[" + event("e1", "2025-03-04T10:00:00Z") + "]"));
  const std::vector<CalendarPerson> people{{kMe, "Ada", std::nullopt, std::nullopt}};
  // No ids and the user's own id mean the same view: the unified calendar, unlabelled even though
  // `people` has a name for the user. The total of two requests shows that nothing else was asked.
  for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{kMe}}) {
    auto events = calendar_events(account_client(), query_of(ids, people));
    ASSERT_TRUE(events) << events.error_text();
    EXPECT_EQ(labels(*events), std::vector<std::string>{"e1|null|null"});
  }
  const auto sent = service_.requests_to("GET", VantiroServiceFake::kCalendarEvents);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("start"), "2025-03-04T00:00:00Z");
  EXPECT_EQ(sent[0].param("end"), "2025-03-04T23:59:59Z");
  EXPECT_EQ(service_.requests().size(), 2u);
}

TEST_F(CalendarViews, another_persons_calendar_carries_their_id_and_name_from_people) {
  service_.person_calendar("p/2", R"({"events":[)" + event("e2", "2025-03-04T11:00:00Z") + "]}");
  // The id appears twice with different names, and the later entry wins, so the label is "Grace".
  // The slash in the id must reach the path as %2F.
  const std::vector<CalendarPerson> people{{"p/2", "Old name", std::nullopt, std::nullopt},
                                           {"p/2", "Grace", std::nullopt, std::nullopt}};
  auto named = calendar_events(account_client(), query_of({"p/2"}, people));
  ASSERT_TRUE(named) << named.error_text();
  EXPECT_EQ(labels(*named), std::vector<std::string>{"e2|p/2|Grace"});
  auto unnamed = calendar_events(account_client(), query_of({"p/2"}));
  ASSERT_TRUE(unnamed) << unnamed.error_text();
  EXPECT_EQ(labels(*unnamed), std::vector<std::string>{"e2|p/2|null"});
  const auto sent = service_.requests_to("GET", "/calendar/v2/p/2");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/calendar/v2/p%2F2?start=2025-03-04T00%3A00%3A00Z&end=2025-03-04T23%3A59%3A59Z");
  EXPECT_EQ(service_.count("GET", VantiroServiceFake::kCalendarEvents), 0u);
}

TEST_F(CalendarViews, events_are_merged_once_sorted_by_start_text_and_labelled) {
  // 08:30Z is a later instant than 09:00+02:00 but the earlier text; "tie" keeps the list order.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents,
                 FakeReply(200, "[" + event("shared", "2025-03-04T09:00:00+02:00") + "," +
                                    event("mine", "2025-03-04T10:00:00Z") + "," +
                                    event("gone", "2025-03-04T07:00:00Z", R"(,"isCancelled":true)") + "]"));
  service_.person_calendar("p-2", R"({"events":[)" + event("theirs", "2025-03-04T08:30:00Z") + "," +
                                      event("shared", "2025-03-04T09:00:00+02:00") + "," +
                                      event("tie", "2025-03-04T10:00:00Z") + "]}");
  const std::vector<CalendarPerson> people{{"p-2", "Grace", std::nullopt, std::nullopt}};
  // Cancelled events are dropped, and of the two copies of "shared" the one from the calendar
  // listed first is kept. With several calendars the user's own events carry an owner too; the
  // name is null because `people` does not list the user.
  auto events = calendar_events(account_client(), query_of({kMe, "p-2"}, people));
  ASSERT_TRUE(events) << events.error_text();
  EXPECT_EQ(labels(*events), (std::vector<std::string>{"theirs|p-2|Grace", "shared|user-1|null", "mine|user-1|null",
                                                       "tie|p-2|Grace"}));

  // The same person twice is fetched twice, and shown as several calendars.
  service_.person_calendar("p-3", R"({"events":[)" + event("x", "2025-03-04T12:00:00Z") + "]}");
  // Repeated ids are not collapsed before fetching, so two requests go out, and de-duplicating the
  // events then leaves one "x".
  auto twice = calendar_events(account_client(), query_of({"p-3", "p-3"}));
  ASSERT_TRUE(twice) << twice.error_text();
  EXPECT_EQ(labels(*twice), std::vector<std::string>{"x|p-3|null"});
  EXPECT_EQ(service_.count("GET", "/calendar/v2/p-3"), 2u);
}

TEST_F(CalendarViews, a_failed_calendar_hides_no_other_and_fails_only_when_nothing_is_left) {
  service_.person_calendar("p-ok", R"({"events":[)" + event("ok", "2025-03-04T10:00:00Z") + "]}");
  service_.reply("GET", "/calendar/v2/p-bad", FakeReply(403, "not shared"));
  service_.reply("GET", "/calendar/v2/p-worse", FakeReply(200, R"({"events":[{"title":1}]})"));
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(502, "gateway"));
  test::LogCapture logs;

  // One working calendar is enough for a result; the refused one is reported in the log together
  // with its id.
  auto partial = calendar_events(account_client(), query_of({"p-bad", "p-ok"}));
  ASSERT_TRUE(partial) << partial.error_text();
  EXPECT_EQ(labels(*partial), std::vector<std::string>{"ok|p-ok|null"});
  EXPECT_TRUE(logs.has("app_lib::vantiro::commands|Calendar for p-bad unavailable: vantiro answered 403 Forbidden for "
                       "/calendar/v2/p-bad"))
      << logs.text();

  service_.person_calendar("p-empty", R"({"events":[]})");
  // p-empty answers properly but has no events, so nothing is left to show and the failure of
  // p-bad becomes the result. Otherwise the user would see an empty calendar with no hint of the
  // refusal.
  auto one_failed = calendar_events(account_client(), query_of({"p-empty", "p-bad"}));
  EXPECT_EQ(one_failed.error_text(), "vantiro answered 403 Forbidden for /calendar/v2/p-bad");
  // When several calendars fail, the error of the one listed first is returned. Here that is the
  // user's own 502, and in the next call, with the order changed, that of p-worse.
  auto both_failed = calendar_events(account_client(), query_of({kMe, "p-bad", "p-worse"}));
  EXPECT_EQ(both_failed.error_text(), "Failed to fetch calendar events (502 Bad Gateway)");
  auto listed_first = calendar_events(account_client(), query_of({"p-worse", kMe}));
  EXPECT_TRUE(listed_first.error_text().starts_with("Unexpected response from /calendar/v2/p-worse: "))
      << listed_first.error_text();

  // Everything cancelled is an empty answer, not an error.
  service_.person_calendar("p-off", R"({"events":[)" + event("c", "s", R"(,"isCancelled":true)") + "]}");
  auto cancelled = calendar_events(account_client(), query_of({"p-off"}));
  ASSERT_TRUE(cancelled) << cancelled.error_text();
  EXPECT_TRUE(cancelled->empty());

  EmptyStore empty;
  // Earlier calls in this test have already sent requests, so the count is compared with its value
  // just before the call.
  const std::size_t before = service_.requests().size();
  EXPECT_EQ(calendar_events(empty.store, query_of({"p-ok"})).error_text(), "Not connected to vantiro");
  EXPECT_EQ(service_.requests().size(), before);
}

TEST(CalendarEventViews, keys_links_and_attendees_take_the_shown_forms) {
  struct Case {
    const char* name;
    const char* event;
    const char* view;
  };
  // The key is the event's own if present, even when empty, then "appointment:" and the id, then
  // origin, start and title joined by colons. A link of blanks becomes null, while another keeps
  // its leading space. Of the six attendees, the one without data is dropped. A non-blank full
  // name comes first, untrimmed, then first and last name, then the email.
  const std::vector<Case> cases = {
      {"the event's own key",
       R"({"eventKey":"","appointmentId":"42","title":"T","start":"s","end":"e","origin":"local"})",
       R"({"eventKey":"","appointmentId":"42","title":"T","start":"s","end":"e","attendees":[],"origin":"local","allDay":false,"meetingLink":null,"ownerUserId":"p","ownerName":"N"})"},
      {"the appointment's key", R"({"appointmentId":"42","title":"T","start":"s","end":"e","origin":"local","allDay":true})",
       R"({"eventKey":"appointment:42","appointmentId":"42","title":"T","start":"s","end":"e","attendees":[],"origin":"local","allDay":true,"meetingLink":null,"ownerUserId":"p","ownerName":"N"})"},
      {"origin, start and title",
       R"({"title":"Sync","start":"2025-03-04T10:00:00Z","end":"e","origin":"google","meetingLink":" https://m/1"})",
       R"({"eventKey":"google:2025-03-04T10:00:00Z:Sync","appointmentId":null,"title":"Sync","start":"2025-03-04T10:00:00Z","end":"e","attendees":[],"origin":"google","allDay":false,"meetingLink":" https://m/1","ownerUserId":"p","ownerName":"N"})"},
      {"an empty title ends the key", R"({"title":"","start":"s","end":"e","origin":"o","meetingLink":"   "})",
       R"({"eventKey":"o:s:","appointmentId":null,"title":"","start":"s","end":"e","attendees":[],"origin":"o","allDay":false,"meetingLink":null,"ownerUserId":"p","ownerName":"N"})"},
      {"attendees", R"({"title":"T","start":"s","end":"e","origin":"o","attendees":[
          {"lastname":"Lee"},{"firstname":"Ann","lastname":"Lee","email":"ann@x.org"},{"fullname":" ","email":""},{},
          {"fullname":" Grace H ","firstname":"G"},{"firstname":" ","lastname":" ","email":"e@x.org"}]})",
       R"({"eventKey":"o:s:T","appointmentId":null,"title":"T","start":"s","end":"e","attendees":[{"name":"Lee","email":null},{"name":"Ann Lee","email":"ann@x.org"},{"name":"","email":""},{"name":" Grace H ","email":null},{"name":"e@x.org","email":"e@x.org"}],"origin":"o","allDay":false,"meetingLink":null,"ownerUserId":"p","ownerName":"N"})"},
  };
  for (const auto& c : cases) {
    auto read = json::decode_text<VantiroCalendarEvent>(c.event);
    ASSERT_TRUE(read) << c.name << ": " << read.error_text();
    auto view = to_calendar_event_view(*read, CalendarOwner{"p", "N"});
    ASSERT_TRUE(view) << c.name;
    // The dumped text is compared, so key order is fixed as well and absent values must appear as
    // null.
    EXPECT_EQ(view->to_json().dump(), c.view) << c.name;
  }
  // A cancelled event yields no view at all, which is how cancelled events disappear from the
  // merged list.
  auto cancelled = json::decode_text<VantiroCalendarEvent>(R"({"title":"T","start":"s","end":"e","origin":"o","isCancelled":true})");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(to_calendar_event_view(*cancelled, {}));
}

// Holds every calendar request until `expected` of them have arrived, so that the answers come
// only when all requests of a call are in flight at once.
class GatedService : public VantiroServiceFake {
 public:
  explicit GatedService(std::size_t expected) : expected_(expected) {}
  // The server has to stop while this object is still whole. The members declared here are
  // destroyed before the base class, so a request still running by then would use a destroyed
  // mutex.
  ~GatedService() override { stop(); }

  // False when a request gave up waiting for the others.
  bool arrived_together() const {
    std::lock_guard lock(mutex_);
    return !gave_up_;
  }

 protected:
  // The override is const, so the counters and the mutex are mutable. Requests for other paths
  // skip the gate and go straight to the base.
  std::optional<test::FakeReply> answer_first(const test::RecordedRequest& request) const override {
    if (request.path == kCalendarEvents || request.path.starts_with(kCalendarV2)) {
      // Waiting releases the mutex, which lets the other requests in to count themselves; it needs
      // a unique_lock, as a lock_guard cannot be released early. The lock ends with this block, so
      // the base answers without holding it.
      std::unique_lock lock(mutex_);
      ++arrived_;
      all_arrived_.notify_all();
      // A bound for a broken build only: requests in flight together pass at once.
      if (!all_arrived_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= expected_; }))
        gave_up_ = true;
    }
    return VantiroServiceFake::answer_first(request);
  }

 private:
  const std::size_t expected_;
  mutable std::mutex mutex_;
  mutable std::condition_variable all_arrived_;
  // It is not reset, so an instance gates one round: after the expected number has arrived, later
  // requests pass at once.
  mutable std::size_t arrived_ = 0;
  mutable bool gave_up_ = false;
};

TEST(CalendarViewsAtOnce, every_calendar_is_asked_at_the_same_time_and_merged_in_list_order) {
  // Three matches the number of ids in the query below. If fewer requests were in flight together,
  // the gate would wait out its 20 seconds and arrived_together() would return false.
  GatedService service(3);
  test::ScopedEnv api("VANTIRO_API_BASE_URL", service.origin());
  // The first person's answer comes last; its copy of the shared event still wins.
  service.reply("GET", "/calendar/v2/p-first",
                FakeReply(200, R"({"events":[)" + event("shared", "2025-03-04T09:00:00Z") + "]}", "application/json",
                          {}, std::chrono::milliseconds(300)));
  service.person_calendar("p-second", R"({"events":[)" + event("shared", "2025-03-04T09:00:00Z") + "," +
                                          event("second", "2025-03-04T09:00:00Z") + "]}");
  service.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(200, "[" + event("own", "2025-03-04T08:00:00Z") + "]"));
  const std::vector<CalendarPerson> people{{"p-first", "First", std::nullopt, std::nullopt},
                                           {kMe, "Me", std::nullopt, std::nullopt}};
  auto events = calendar_events(VantiroClient(VantiroServiceFake::kApiKey, kMe),
                                query_of({"p-first", "p-second", kMe}, people));
  ASSERT_TRUE(events) << events.error_text();
  EXPECT_TRUE(service.arrived_together()) << "the calendars were asked one after the other";
  // "own" starts at 08:00 and comes first although its calendar is listed last. "shared" and
  // "second" both start at 09:00, so the order of the list decides. The user is labelled "Me"
  // because several calendars are shown, and p-second has no name in `people`.
  EXPECT_EQ(labels(*events),
            (std::vector<std::string>{"own|user-1|Me", "shared|p-first|First", "second|p-second|null"}));
}

// Counts the calendar requests in flight at once, each held a little so that they overlap.
class CountingService : public VantiroServiceFake {
 public:
  // As with the gated service, the server is stopped before the mutex and the counters are
  // destroyed.
  ~CountingService() override { stop(); }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 protected:
  std::optional<test::FakeReply> answer_first(const test::RecordedRequest& request) const override {
    if (request.path.starts_with(kCalendarV2)) {
      {
        // The lock covers the counting alone. If it were held during the sleep, requests would
        // queue up behind it and the highest count could not rise above one.
        std::lock_guard lock(mutex_);
        // The increment comes first, so the request being counted is included: with two already in
        // flight, the third makes the maximum 3.
        most_ = std::max(most_, ++in_flight_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    return VantiroServiceFake::answer_first(request);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::size_t in_flight_ = 0;
  mutable std::size_t most_ = 0;
};

TEST(CalendarViewsAtOnce, a_long_list_is_fetched_by_a_bounded_number_of_threads_and_kept_whole) {
  CountingService service;
  test::ScopedEnv api("VANTIRO_API_BASE_URL", service.origin());
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  // Starts run from 10:00 to 10:59, one minute apart, with the minute padded to two digits. Events
  // are sorted by start as text, so without the padding "10:7" would come after "10:10" and the
  // expected order would be wrong.
  for (int i = 0; i < 60; ++i) {
    ids.push_back("p-" + std::to_string(i));
    const std::string start = "2025-03-04T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z";
    service.person_calendar(ids.back(), R"({"events":[)" + event("e" + std::to_string(i), start) + "]}");
    expected.push_back("e" + std::to_string(i) + "|" + ids.back() + "|null");
  }
  auto events = calendar_events(VantiroClient(VantiroServiceFake::kApiKey, kMe), query_of(ids));
  ASSERT_TRUE(events) << events.error_text();
  EXPECT_EQ(labels(*events), expected);
  // One request for each id shows that none was dropped or repeated when the list was shared out
  // among the threads.
  EXPECT_EQ(service.requests().size(), ids.size());
  // Sixty ids are far more than a single batch needs to overlap, so the two checks frame the
  // result: no more in flight than the limit, and at least two, which rules out fetching one by
  // one.
  EXPECT_LE(service.most_at_once(), kCalendarFetchThreads);
  EXPECT_GE(service.most_at_once(), 2u) << "the calendars were asked one after the other";
}

}  // namespace
}  // namespace vl::vantiro
