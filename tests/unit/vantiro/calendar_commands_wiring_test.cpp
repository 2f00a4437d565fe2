// The account reads and the appointment picker's list in the program's assembly: bound, on the
// right executor, reading the stored account at each call and answering from the service's fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "fakes/vantiro_service_fake.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"
#include "unit/vantiro/assembled_service.hpp"
#include "vantiro/appointments_range.hpp"
#include "vantiro/credentials.hpp"

namespace vl::app {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::VantiroServiceFake;
using namespace std::chrono;

// "YYYY-MM-DD" of the UTC day `offset` days from today.
std::string utc_day(int offset) {
  // The current time is cut down to its UTC day before the offset is added, so a negative offset
  // crosses month and year ends correctly.
  const year_month_day date{floor<days>(system_clock::now()) + days(offset)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// An RFC 3339 UTC text `offset` from now, whole seconds.
std::string utc_from_now(minutes offset) {
  // The fraction is dropped, so the text can name a moment up to a second before the exact offset.
  const auto t = floor<seconds>(system_clock::now() + offset);
  const auto midnight = floor<days>(t);
  const year_month_day date{midnight};
  // The time since midnight is split into hours, minutes and seconds, which is why the day has to
  // be taken off first.
  const hh_mm_ss clock{t - midnight};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

using CalendarCommands = test::AssembledWithService;

// The steps share one data folder and build on each other, so their order is part of the test.
// Turning auto-start off, for instance, must survive both storing and clearing the account, until
// the last step turns it on again.
TEST_F(CalendarCommands, account_reads_follow_the_store_and_never_reach_the_service) {
  ASSERT_TRUE(made_) << made_.error_text();
  for (const char* name : {"vantiro_get_status", "vantiro_is_connected", "vantiro_get_auto_start",
                           "vantiro_set_auto_start", "vantiro_get_appointments_in_range", "vantiro_inference_endpoint"}) {
    auto bound = assembly_.commands.find(name);
    ASSERT_TRUE(bound) << name << " is not bound";
  }
  // The command's kind decides which executor it is spawned on. This one calls the service, so it
  // must not take up the pool that answers the store reads.
  EXPECT_EQ(assembly_.commands.find("vantiro_get_appointments_in_range")->name->kind, CommandKind::model);

  // The status is compared as exact text, so the order of the keys and the explicit nulls count
  // too.
  const char* none = R"({"connected":false,"userEmail":null,"userName":null,"error":null})";
  struct Step {
    const char* what;
    std::function<void()> before;
    const char* status;
    bool connected;
    bool auto_start;
  };
  const std::vector<Step> steps = {
      {"fresh installation", [] {}, none, false, true},
      {"auto-start turned off", [&] { ASSERT_TRUE(call("vantiro_set_auto_start", {{"enabled", false}})); }, none,
       false, false},
      {"account stored", [&] { connect(); },
       R"({"connected":true,"userEmail":"ada@example.org","userName":"Ada Lovelace","error":null})", true, false},
      {"account cleared: auto-start stays off", [&] { ASSERT_TRUE(vantiro::clear_credentials(app_)); }, none, false,
       false},
      {"as earlier versions wrote it, in the clear and without names",
       [&] {
         // Writing through the store file bypasses the normal save, which leaves plain values and
         // no email or name. The account must still count as connected, with both shown as null.
         auto store = vantiro::credential_store(app_);
         ASSERT_TRUE(store);
         auto file = store->stores.open(store->path);
         ASSERT_TRUE(file);
         (*file)->set("api_key", VantiroServiceFake::kApiKey);
         (*file)->set("user_id", VantiroServiceFake::kUserId);
         ASSERT_TRUE((*file)->save());
       },
       R"({"connected":true,"userEmail":null,"userName":null,"error":null})", true, false},
      {"auto-start back on", [&] { ASSERT_TRUE(call("vantiro_set_auto_start", {{"enabled", true}})); },
       R"({"connected":true,"userEmail":null,"userName":null,"error":null})", true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // A fatal assertion inside one of these lambdas ends only the lambda, so the status checks
    // below still run for that step.
    step.before();
    auto status = call("vantiro_get_status", json::object());
    ASSERT_TRUE(status) << status.error_text();
    EXPECT_EQ(status->dump(), step.status);
    EXPECT_EQ(plain(call("vantiro_is_connected", json::object())), step.connected);
    EXPECT_EQ(plain(call("vantiro_get_auto_start", json::object())), step.auto_start);
  }

  // The argument is missing, then a text, then null. None of these is taken as a default.
  for (const json& args : {json::object(), json{{"enabled", "yes"}}, json{{"enabled", nullptr}}}) {
    auto refused = call("vantiro_set_auto_start", args);
    ASSERT_FALSE(refused) << args.dump();
    EXPECT_TRUE(refused.error_text().starts_with("invalid args `enabled` for command `vantiro_set_auto_start`"))
        << refused.error_text();
  }
  // Auto-start is still on from the last step, so none of the refused calls changed it.
  EXPECT_EQ(plain(call("vantiro_get_auto_start", json::object())), true);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(model_spawns_.load(), 0) << "a store read was queued on the executor for peer calls";
}

TEST_F(CalendarCommands, picker_window_is_whole_local_days_limited_to_a_year) {
  ASSERT_TRUE(made_) << made_.error_text();
  connect();
  struct Case {
    json args;
    int first_day;  // relative to today
    int last_day;
  };
  // Without numbers, or with nulls, the window runs from 30 days back to 7 ahead. Each side is
  // limited to 0 to 365 days: -5 back becomes 0, 1000 ahead becomes 365, and 400 back becomes 365.
  // Zero on both sides still covers the whole of today.
  const std::vector<Case> cases = {
      {json::object(), -30, 7},
      {{{"daysBack", nullptr}, {"daysAhead", nullptr}}, -30, 7},
      {{{"daysBack", 0}, {"daysAhead", 0}}, 0, 0},
      {{{"daysBack", -5}, {"daysAhead", 1000}}, 0, 365},
      {{{"daysBack", 400}, {"daysAhead", 2}}, -365, 2},
  };
  for (const auto& c : cases) {
    auto answer = call("vantiro_get_appointments_in_range", c.args);
    ASSERT_TRUE(answer) << c.args.dump() << ": " << answer.error_text();
    // The fake keeps the requests of earlier cases too, so the last one belongs to the call just
    // made.
    const auto sent = service_.requests_to("GET", VantiroServiceFake::kCalendarEvents);
    ASSERT_FALSE(sent.empty());
    // The fixture sets the time zone to UTC, so the local days match the UTC days computed here
    // and the offset is +00:00.
    EXPECT_EQ(sent.back().param("start"), utc_day(c.first_day) + "T00:00:00+00:00") << c.args.dump();
    EXPECT_EQ(sent.back().param("end"), utc_day(c.last_day) + "T23:59:59+00:00") << c.args.dump();
  }
  EXPECT_TRUE(service_.requests_to("GET", VantiroServiceFake::kPaginatedAppointments).empty())
      << "an empty calendar is an answer, not a failure";

  for (const json& args : {json{{"daysBack", "3"}}, json{{"daysAhead", 1.5}}}) {
    auto refused = call("vantiro_get_appointments_in_range", args);
    ASSERT_FALSE(refused) << args.dump();
    // The shared beginning of daysBack and daysAhead lets one check cover both refusals.
    EXPECT_TRUE(refused.error_text().starts_with("invalid args `days")) << refused.error_text();
  }
  // There is one request for each valid case, so the two refused calls were turned down before
  // reaching the service.
  EXPECT_EQ(service_.requests_to("GET", VantiroServiceFake::kCalendarEvents).size(), cases.size());
  // Connecting writes to the store directly and not through the dispatcher, so the count covers
  // the picker calls alone.
  EXPECT_EQ(task_spawns_.load(), 0) << "a peer call was queued on the pool that answers commands";
}

TEST_F(CalendarCommands, picker_lists_only_appointments_sorted_by_start_from_either_source) {
  ASSERT_TRUE(made_) << made_.error_text();
  // Without an account the call fails before any request is made, as the next line confirms.
  EXPECT_EQ(call("vantiro_get_appointments_in_range", json::object()).error_text(), "Not connected to vantiro");
  EXPECT_TRUE(service_.requests().empty());
  connect();

  // This appointment began 90 minutes ago and ends in 180, so it is under way while the test runs.
  const std::string started = utc_from_now(-minutes(90));
  const std::string later = utc_from_now(minutes(120));
  const std::string end = utc_from_now(minutes(180));
  // Two at the same start keep the service's order; the rest is never listed.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(200, json::array({
      {{"title", "Later B"}, {"start", later}, {"end", end}, {"origin", "local"}, {"appointmentId", "b"}},
      {{"title", "Connected calendar"}, {"start", started}, {"end", end}, {"origin", "google"}},
      {{"title", "Cancelled"}, {"start", started}, {"end", end}, {"origin", "local"}, {"appointmentId", "c"},
       {"isCancelled", true}},
      {{"title", "All day"}, {"start", started}, {"end", end}, {"origin", "local"}, {"appointmentId", "d"},
       {"allDay", true}},
      {{"title", "Later A"}, {"start", later}, {"end", end}, {"origin", "local"}, {"appointmentId", "a"}},
      {{"title", "Started"}, {"start", started}, {"end", end}, {"origin", "local"}, {"appointmentId", "s"}},
  }).dump()));
  auto listed = call("vantiro_get_appointments_in_range", {{"daysBack", 1}, {"daysAhead", 1}});
  ASSERT_TRUE(listed) << listed.error_text();
  const json entries = plain(listed);
  // Six events are sent and three remain: the one from the connected calendar, the cancelled one
  // and the all-day one are left out.
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  EXPECT_EQ(entries[0]["appointmentId"], "s");
  // Entry b comes before a because the service sent it first. Sorting by title or id would swap
  // them, so equal starts need a stable sort.
  EXPECT_EQ(entries[1]["appointmentId"], "b");
  EXPECT_EQ(entries[2]["appointmentId"], "a");
  // The start lies 90 minutes back, and the bound of -89 leaves a minute for rounding.
  EXPECT_LE(entries[0]["minutesUntilStart"].get<int>(), -89);
  EXPECT_TRUE(entries[0]["isCurrent"].get<bool>());
  for (const auto& entry : entries) EXPECT_FALSE(entry["coveredByNotetaker"].get<bool>());

  // From here on the calendar source fails, so the list has to come from the paginated
  // appointments.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(500, "down"));
  service_.reply("GET", VantiroServiceFake::kPaginatedAppointments, FakeReply(200, json{{"data", json::array({
      {{"id", "p-2"}, {"title", "Second"}, {"start", later}, {"end", end}},
      {{"id", "p-1"}, {"title", "First"}, {"start", started}, {"end", end}},
      {{"id", "p-3"}, {"title", "Off"}, {"start", started}, {"end", end}, {"isCancelled", true}},
  })}}.dump()));
  auto fallback = call("vantiro_get_appointments_in_range", json::object());
  ASSERT_TRUE(fallback) << fallback.error_text();
  const json appointments = plain(fallback);
  // Of the three appointments the cancelled one is dropped. The service sent p-2 first, so finding
  // p-1 at the front shows that this source is sorted by start as well.
  ASSERT_EQ(appointments.size(), 2u) << appointments.dump();
  EXPECT_EQ(appointments[0]["eventKey"], "appointment:p-1");
  EXPECT_EQ(appointments[1]["eventKey"], "appointment:p-2");
  // The fallback records carry no origin of their own, yet their entries are marked local like the
  // calendar's.
  EXPECT_EQ(appointments[0]["origin"], "local");

  struct Failure {
    FakeReply reply;
    const char* error;
  };
  // The calendar still answers 500 here, so both replies are met on the fallback path. A null
  // error marks a case that must succeed with an empty list.
  const std::vector<Failure> failures = {
      {FakeReply(503, "busy"), "Failed to fetch paginated appointments (503 Service Unavailable)"},
      {FakeReply(200, R"("Grace")"), nullptr},  // neither a page nor a list: nothing listed
  };
  for (const auto& f : failures) {
    service_.reply("GET", VantiroServiceFake::kPaginatedAppointments, f.reply);
    auto answer = call("vantiro_get_appointments_in_range", json::object());
    if (f.error) {
      // When both sources fail, the caller sees the fallback's error and not the calendar's.
      EXPECT_EQ(answer.error_text(), f.error);
    } else {
      ASSERT_TRUE(answer) << answer.error_text();
      EXPECT_EQ(answer->dump(), "[]");
    }
  }
}

// The bounds carry the offset in force at each end, so a change to summer time inside the window
// shows at its end only.
TEST(PickerWindow, bounds_carry_each_ends_own_offset) {
  // The zone must have a change to summer time for this test, so it sets Berlin in place of the
  // UTC used by the fixture above.
  test::ScopedEnv zone{"TZ", "Europe/Berlin"};
  VantiroServiceFake service;
  test::ScopedEnv api{"VANTIRO_API_BASE_URL", service.origin()};
  const vantiro::VantiroClient at_fake(VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId);
  // Berlin is one hour ahead of UTC on this date, so 11:00 UTC is local noon, well away from
  // either end of the day.
  const auto noon = sys_days{year(2025) / March / day(4)} + hours(11);
  struct Case {
    int back, ahead;
    const char* start;
    const char* end;
  };
  // From 4 March, one day back and two ahead give 3 to 6 March, all at +01:00. Thirty days ahead
  // gives 3 April, after the clocks go forward on 30 March, so that end alone carries +02:00.
  for (const Case c : {Case{1, 2, "2025-03-03T00:00:00+01:00", "2025-03-06T23:59:59+01:00"},
                       Case{0, 30, "2025-03-04T00:00:00+01:00", "2025-04-03T23:59:59+02:00"}}) {
    // The current time is passed in, so the expected dates do not depend on the day the test runs.
    ASSERT_TRUE(vantiro::appointments_in_range(at_fake, {c.back, c.ahead}, noon));
    const auto sent = service.requests_to("GET", VantiroServiceFake::kCalendarEvents);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().param("start"), c.start);
    EXPECT_EQ(sent.back().param("end"), c.end);
  }
}

}  // namespace
}  // namespace vl::app
