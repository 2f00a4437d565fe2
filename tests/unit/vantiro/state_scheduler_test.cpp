// The meeting scheduler over a real scheduler state: today's meetings fetched from the service's
// fake through the account client, the notetaker's coverage, and a stop through the slot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "unit/vantiro/meeting_times.hpp"
#include "unit/vantiro/service_fixture.hpp"
#include "vantiro/scheduler.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::vantiro {
namespace {

using meeting_times::at;
using std::chrono::minutes;
using std::chrono::seconds;
using test::FakeReply;
using test::VantiroServiceFake;

// Runs the scheduler's background loop on a virtual clock and records what it emits. The runner's
// callback stores each event under a mutex, since it runs beside the test's thread. A test sets
// the fake's replies first, starts the runner and waits until the loop sleeps on the clock, which
// marks the end of its first round. Only then are events, log lines and request counts compared.
// Time stands still unless a test moves it, so meeting times relative to the base stay exact.
class StateScheduler : public ServiceFakeTest {
 protected:
  // The loop has to end in this body: the scheduler and its state are declared after the runner
  // and would otherwise be destroyed before it.
  ~StateScheduler() override {
    scheduler_->request_stop();
    runner_.shutdown();
  }

  // Hands out a copy made under the lock, so callers can walk it while the loop goes on emitting.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> sent_types() {
    std::vector<std::string> out;
    // The list event's payload is an array without an event type, so only objects are counted
    // here.
    for (const auto& [event, payload] : sent())
      if (payload.is_object()) out.push_back(payload["eventType"].get<std::string>());
    return out;
  }
  bool wait_for_line(const std::string& line) {
    // The limit uses real time, because the virtual clock does not advance while the test waits
    // for the loop's thread.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (logs_.has(line)) return true;
      std::this_thread::yield();
    }
    return false;
  }

  test::LogCapture logs_;
  rt::VirtualClock clock_{std::chrono::steady_clock::time_point{},
                          std::chrono::system_clock::time_point(meeting_times::base())};
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent_;
  SchedulerRunner runner_{[this](std::string_view event, const nlohmann::ordered_json& payload) {
                            std::lock_guard lock(mutex_);
                            // The event name arrives as a view, so it is copied to outlive the
                            // call.
                            sent_.emplace_back(std::string(event), payload);
                            return ok();
                          },
                          clock_};
  std::shared_ptr<SchedulerState> state_ = std::make_shared<SchedulerState>(account_client());
  std::shared_ptr<MeetingScheduler> scheduler_ = scheduler_for_state(state_);
};

TEST_F(StateScheduler, announces_todays_meetings_from_the_service_with_the_notetakers_coverage) {
  // One meeting starts in 60 seconds, one began 5 seconds ago and one a minute ago. The last has
  // neither key nor appointment, as an entry from an outside calendar would.
  const std::string events = std::string("[") +
      R"({"eventKey":"appointment:a-1","appointmentId":"a-1","title":"Review","start":")" + at(seconds(60)) +
      R"(","end":")" + at(minutes(30)) + R"(","origin":"local"},)" +
      R"({"eventKey":"appointment:a-2","appointmentId":"a-2","title":"Board","start":")" + at(seconds(-5)) +
      R"(","end":")" + at(minutes(60)) + R"(","origin":"local"},)" +
      R"({"title":"Lunch","start":")" + at(minutes(-1)) + R"(","end":")" + at(minutes(40)) +
      R"(","origin":"google"}])";
  // Both replies must be in place before the start, because the loop fetches in its first round.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(200, events));
  service_.reply("GET", VantiroServiceFake::kNotetakerUpcoming,
                 FakeReply(200, R"([{"appointmentId":"a-2","willRecord":true,"capture":"bot"}])"));

  runner_.start(scheduler_);
  // Once the loop sleeps, its first round is over and the recorded events are complete.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));

  EXPECT_EQ(sent_types(), (std::vector<std::string>{"approaching", "calendarPrompt"}));
  // The list is sent before any announcement. It is ordered by start, so Lunch at minus one minute
  // comes first although the service gave it last.
  const auto list = sent().at(0);
  ASSERT_EQ(list.first, "vantiro-appointments-updated");
  ASSERT_EQ(list.second.size(), 3u);
  EXPECT_EQ(list.second[0]["title"], "Lunch");
  EXPECT_EQ(list.second[1]["appointmentId"], "a-2");
  EXPECT_EQ(list.second[1]["coveredByNotetaker"], true);
  EXPECT_EQ(list.second[2]["coveredByNotetaker"], false);
  // The result tells whether the visitor ran at all; without this outer check a stopped scheduler
  // would skip the inner one unnoticed.
  EXPECT_EQ(runner_.lists().read_if_running([](const auto& stored, const auto&) { EXPECT_EQ(stored.size(), 3u); }),
            true);
}

TEST_F(StateScheduler, stop_through_the_slot_wakes_the_loop_at_once) {
  SchedulerSlot slot;
  slot.install(state_);
  runner_.start(scheduler_);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));

  // The virtual time is noted so the test can show that the stop, and not an elapsed sleep, ended
  // the loop.
  const auto slept_at = clock_.now();
  ASSERT_TRUE(slot.stop());
  EXPECT_FALSE(scheduler_->is_running());
  // The loop writes this line on its own thread, so it may come a little after stop returns.
  ASSERT_TRUE(wait_for_line("app_lib::vantiro::scheduler|Meeting scheduler background loop ended"));
  EXPECT_EQ(clock_.now(), slept_at);
  const auto lines = logs_.lines();
  std::vector<std::string> scheduler_lines;
  for (const auto& line : lines)
    if (line.rfind("app_lib::vantiro::scheduler|Meeting scheduler", 0) == 0) scheduler_lines.push_back(line);
  EXPECT_EQ(scheduler_lines,
            (std::vector<std::string>{"app_lib::vantiro::scheduler|Meeting scheduler background loop started",
                                      "app_lib::vantiro::scheduler|Meeting scheduler stop requested",
                                      "app_lib::vantiro::scheduler|Meeting scheduler background loop ended"}));
  // Still one fetch: waking for the stop did not begin another round.
  EXPECT_EQ(service_.requests_to("GET", VantiroServiceFake::kCalendarEvents).size(), 1u);
}

TEST_F(StateScheduler, a_stop_or_the_exit_ends_a_refresh_the_service_holds) {
  // The service holds today's calendar for ten minutes and the client would wait as long.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(200, "[]", "application/json", {}, minutes(10)));
  // The first pass stops through the slot and then shuts down; the second relies on the shutdown
  // alone.
  for (const bool through_the_slot : {true, false}) {
    SchedulerRunner runner{[](std::string_view, const nlohmann::ordered_json&) { return ok(); }, clock_};
    // With a client timeout of ten minutes, a timeout cannot be what ends the request within the
    // minute allowed below.
    auto state = std::make_shared<SchedulerState>(
        VantiroClient(VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId, minutes(10)));
    SchedulerSlot slot;
    slot.install(state);
    // The fake keeps counting across both passes, so a new request shows only as a rise over this
    // number.
    const std::size_t before = service_.requests_to("GET", VantiroServiceFake::kCalendarEvents).size();
    runner.start(scheduler_for_state(state));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service_.requests_to("GET", VantiroServiceFake::kCalendarEvents).size() == before &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    if (through_the_slot) {
      ASSERT_TRUE(slot.stop());
    }
    // The exit joins the loop, which is still inside the held request.
    auto joined = std::async(std::launch::async, [&runner] { runner.shutdown(); });
    // The minute is far below the ten the service holds its answer, so the join is ready in time
    // only if the request was broken off.
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready) << through_the_slot;
  }
}

}  // namespace
}  // namespace vl::vantiro
