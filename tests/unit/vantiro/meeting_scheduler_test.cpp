// The meeting scheduler's loop on a virtual clock: which announcements each pass makes at the
// boundaries, that each is made once per event key, the refresh every tenth cycle, and how the
// loop ends on a stop with its log records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/locked.hpp"
#include "support/log_capture.hpp"
#include "unit/vantiro/meeting_times.hpp"
#include "vantiro/scheduler.hpp"

namespace vl::vantiro {
namespace {

using meeting_times::event_at;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Captured lines have the form target, bar, message, so this prefix goes in front of each expected
// message and is cut off again in sched_logs().
constexpr const char* kSchedTarget = "app_lib::vantiro::scheduler|";

// Today's events as the service would answer them; each refresh stores the next answer (the last
// one again once they run out) and the coverage set.
class SchedFakeSource : public SchedulerSource {
 public:
  // Starts with one empty answer. A test that replaces it must supply at least one, because
  // refresh() takes the last index as size minus one.
  std::vector<std::vector<VantiroCalendarEvent>> answers{{}};
  std::set<std::string> coverage;
  // Runs inside refresh after the answer is stored.
  std::function<void()> on_refresh;

  std::vector<VantiroCalendarEvent> refresh(const rt::CancelToken&) override {
    std::vector<VantiroCalendarEvent> answer;
    {
      std::lock_guard lock(mutex_);
      // With two answers the refreshes return the first, the second, and then the second again.
      answer = answers[std::min(refreshes_, answers.size() - 1)];
      ++refreshes_;
    }
    // Both values are stored before the hook runs, and mutex_ is already released by then, so a
    // hook may call back into the source or the scheduler.
    covered_.set(coverage);
    events_.set(answer);
    if (on_refresh) on_refresh();
    return answer;
  }

  // The visit runs inside both reads, so the event list and the coverage lookup handed to it are
  // meant for use during the call only.
  void read(const Visit& visit) const override {
    events_.read([&](const std::vector<VantiroCalendarEvent>& events) {
      covered_.read([&](const std::set<std::string>& ids) {
        visit(events, [&](const std::string& id) { return !ids.empty() && ids.count(id) > 0; });
      });
    });
  }

  // Locked because the loop's thread counts while the test's thread reads.
  std::size_t refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t refreshes_ = 0;
  rt::Locked<std::vector<VantiroCalendarEvent>> events_;
  rt::Locked<std::set<std::string>> covered_;
};

// Every event the scheduler sends, in order; may be told to fail or to act on one of them.
struct SchedRecorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  std::set<std::string> failing;
  std::function<void(const std::string&)> on_send;

  // The event is recorded before the failure check, so a refused send counts as an attempt and a
  // retry would be visible as a second entry. A refused send does not run the hook.
  Status send(std::string_view event, const nlohmann::ordered_json& payload) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex);
      sent.emplace_back(std::string(event), payload);
      hook = on_send;
      if (failing.count(std::string(event))) return fail("the window is gone");
    }
    // The hook is copied under the lock and called after it is released, so it may use the
    // recorder or stop the scheduler without blocking on the mutex.
    if (hook) hook(std::string(event));
    return ok();
  }

  // The announcements only ("approaching", "starting", ...), without the list updates.
  std::vector<std::string> announcements() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // List updates must be skipped before eventType is read, as their payload is an array of
    // meetings and has no such field.
    for (const auto& [event, payload] : sent)
      if (event != "vantiro-appointments-updated") out.push_back(payload["eventType"].get<std::string>());
    return out;
  }
  std::vector<nlohmann::ordered_json> named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [event, payload] : sent)
      if (event == name) out.push_back(payload);
    return out;
  }
};

// Source, recorder and clock are declared before the runner that refers to them, and so outlive
// it. Nothing runs until a test starts the scheduler.
class MeetingSchedulerLoop : public ::testing::Test {
 protected:
  MeetingSchedulerLoop() { scheduler = std::make_shared<MeetingScheduler>(source); }
  ~MeetingSchedulerLoop() override {
    // The stop comes first and shutdown() then joins the loop, so no thread is left using the
    // members when they are destroyed. Tests that already stopped the scheduler go through this a
    // second time.
    scheduler->request_stop();
    runner.shutdown();
  }

  // Starts the loop and waits until its first pass is over and it sleeps.
  void start_and_pass() {
    runner.start(scheduler);
    // A sleeper on the clock means that the pass has sent and logged all it will, so the test can
    // then look at the recorder without racing the loop. A failed assertion here leaves only this
    // helper, not the test.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  // Lets one 30 s cycle pass and waits until the loop sleeps again.
  void next_cycle() {
    clock.advance(seconds(30));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  // The scheduler's records, without their target.
  std::vector<std::string> sched_logs() {
    std::vector<std::string> out;
    const std::string prefix = kSchedTarget;
    // Lines from other targets are skipped, so a test can compare the whole list and notice an
    // extra or missing scheduler record.
    for (const auto& line : logs.lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }
  // Waits (in real time, bounded) until the scheduler has logged `line`.
  bool wait_for_log(const std::string& line) {
    // Uses the real clock because a loop that ends never sleeps again, so the virtual clock has
    // nothing to wait for.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (logs.has(kSchedTarget + line)) return true;
      std::this_thread::yield();
    }
    return false;
  }

  test::LogCapture logs;
  // The monotonic clock starts at zero and the wall clock at the fixed base, 10:00:00Z on
  // 2025-03-04, so an event 60 s ahead starts at 10:01:00Z in the expected payloads.
  rt::VirtualClock clock{std::chrono::steady_clock::time_point{},
                         std::chrono::system_clock::time_point(meeting_times::base())};
  std::shared_ptr<SchedFakeSource> source = std::make_shared<SchedFakeSource>();
  SchedRecorder recorder;
  SchedulerRunner runner{[this](std::string_view event, const nlohmann::ordered_json& payload) {
                           return recorder.send(event, payload);
                         },
                         clock};
  std::shared_ptr<MeetingScheduler> scheduler;
};

struct SchedPassCase {
  const char* name;
  VantiroCalendarEvent event;
  bool covered;
  std::vector<std::string> expected;
};

// Each case runs the first pass only and compares the announcements in the order they were sent.
TEST_F(MeetingSchedulerLoop, first_pass_announces_at_the_boundaries) {
  // The id decides the kind: with one the event is an appointment, without one a calendar event
  // that can only give a prompt.
  const std::optional<std::string> appt = "a1";
  const std::optional<std::string> calendar = std::nullopt;
  // Both times are offsets from now, so -5 s and 15 s make a 20 s meeting. For appointments,
  // approaching covers 90 s down to 1 s ahead, starting runs from there to 599 s after the start,
  // and ending spans 30 s either side of the end. Half a second ahead already counts as starting.
  // Coverage silences only starting. A calendar prompt needs a start at most 90 s ahead or 599 s
  // past, and an end still to come.
  const std::vector<SchedPassCase> cases = {
      {"appointment 90 s ahead", event_at(seconds(90), minutes(30), appt), false, {"approaching"}},
      {"appointment 91 s ahead", event_at(seconds(91), minutes(30), appt), false, {}},
      {"appointment 1 s ahead", event_at(seconds(1), minutes(30), appt), false, {"approaching"}},
      {"appointment 0.5 s ahead starts", event_at(milliseconds(500), minutes(30), appt), false, {"starting"}},
      {"appointment 60 s ahead", event_at(seconds(60), minutes(30), appt), false, {"approaching"}},
      {"started 599 s ago", event_at(seconds(-599), minutes(30), appt), false, {"starting"}},
      {"started 600 s ago", event_at(seconds(-600), minutes(30), appt), false, {}},
      {"20 s appointment started 5 s ago", event_at(seconds(-5), seconds(15), appt), false, {"starting", "ending"}},
      {"ends in 30 s", event_at(minutes(-20), seconds(30), appt), false, {"ending"}},
      {"ends in 31 s", event_at(minutes(-20), seconds(31), appt), false, {}},
      {"ended 30 s ago", event_at(minutes(-20), seconds(-30), appt), false, {"ending"}},
      {"ended 31 s ago", event_at(minutes(-20), seconds(-31), appt), false, {}},
      {"covered, 60 s ahead", event_at(seconds(60), minutes(30), appt), true, {"approaching"}},
      {"covered, started 5 s ago, ends in 15 s", event_at(seconds(-5), seconds(15), appt), true, {"ending"}},
      {"covered, started 100 s ago", event_at(seconds(-100), minutes(30), appt), true, {}},
      {"calendar event began 5 min ago", event_at(minutes(-5), minutes(25), calendar), false, {"calendarPrompt"}},
      {"calendar event 90 s ahead", event_at(seconds(90), minutes(30), calendar), false, {"calendarPrompt"}},
      {"calendar event 91 s ahead", event_at(seconds(91), minutes(30), calendar), false, {}},
      {"calendar event began 599 s ago", event_at(seconds(-599), minutes(30), calendar), false, {"calendarPrompt"}},
      {"calendar event began 600 s ago", event_at(seconds(-600), minutes(30), calendar), false, {}},
      {"calendar event ends in 1 s", event_at(minutes(-5), seconds(1), calendar), false, {"calendarPrompt"}},
      {"calendar event ends now", event_at(minutes(-5), seconds(0), calendar), false, {}},
      {"calendar event ended", event_at(minutes(-5), seconds(-20), calendar), false, {}},
      {"calendar event of 20 s started 5 s ago", event_at(seconds(-5), seconds(15), calendar), false,
       {"calendarPrompt"}},
  };
  for (const auto& c : cases) {
    // Everything is new for each case. Announcements are remembered by key, and most cases share
    // the id a1, so a shared scheduler would keep quiet after the first one.
    SchedRecorder seen;
    rt::VirtualClock case_clock{std::chrono::steady_clock::time_point{},
                                std::chrono::system_clock::time_point(meeting_times::base())};
    auto case_source = std::make_shared<SchedFakeSource>();
    case_source->answers = {{c.event}};
    // Matches the id given to the appointments above; calendar events have no id to match.
    if (c.covered) case_source->coverage = {"a1"};
    SchedulerRunner case_runner(
        [&](std::string_view event, const nlohmann::ordered_json& payload) { return seen.send(event, payload); },
        case_clock);
    auto case_scheduler = std::make_shared<MeetingScheduler>(case_source);
    case_runner.start(case_scheduler);
    ASSERT_TRUE(case_clock.wait_for_sleepers(1)) << c.name;
    EXPECT_EQ(seen.announcements(), c.expected) << c.name;
    // The runner's callback refers to this case's recorder, so the loop has to be over before the
    // iteration ends.
    case_scheduler->request_stop();
    case_runner.shutdown();
  }
}

TEST_F(MeetingSchedulerLoop, announcement_is_sent_after_the_list_with_the_exact_payload_and_record) {
  auto event = event_at(seconds(60), minutes(30), "a1", "Planning");
  event.attendees = std::vector<AppointmentAttendee>{AppointmentAttendee{std::nullopt, "Ann", "Lee", std::nullopt}};
  source->answers = {{event}};
  start_and_pass();

  std::vector<std::string> names;
  for (const auto& [name, payload] : recorder.sent) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"vantiro-appointments-updated", "vantiro-meeting-approaching"}));
  // The ordered JSON keeps the order in which fields were added, so comparing the text pins the
  // field order as well as the values. The announcement carries eventType where the list entry has
  // minutesUntilStart, isCurrent and coveredByNotetaker.
  EXPECT_EQ(recorder.named("vantiro-meeting-approaching").at(0).dump(),
            R"({"eventKey":"appointment:a1","appointmentId":"a1","title":"Planning",)"
            R"("startTime":"2025-03-04T10:01:00Z","endTime":"2025-03-04T10:30:00Z","attendeeNames":["Ann Lee"],)"
            R"("origin":"local","eventType":"approaching"})");
  EXPECT_EQ(recorder.named("vantiro-appointments-updated").at(0).dump(),
            R"([{"eventKey":"appointment:a1","appointmentId":"a1","title":"Planning",)"
            R"("startTime":"2025-03-04T10:01:00Z","endTime":"2025-03-04T10:30:00Z","attendeeNames":["Ann Lee"],)"
            R"("origin":"local","minutesUntilStart":1,"isCurrent":false,"coveredByNotetaker":false}])");
  EXPECT_EQ(sched_logs(), (std::vector<std::string>{"Meeting scheduler background loop started",
                                                    "Meeting approaching in 60s: Planning"}));
}

TEST_F(MeetingSchedulerLoop, each_kind_is_announced_once_per_key_across_passes_and_refreshes) {
  // At 91 s the appointment is one second outside the approaching window, so the first pass gives
  // only the prompt for the meeting that began two minutes ago.
  source->answers = {{event_at(seconds(91), minutes(30), "a1", "Review"),
                      event_at(minutes(-2), minutes(20), std::nullopt, "Standup")}};
  start_and_pass();
  EXPECT_EQ(recorder.announcements(), (std::vector<std::string>{"calendarPrompt"}));

  // 30 s on, the appointment is 61 s away.
  next_cycle();
  EXPECT_EQ(recorder.announcements(), (std::vector<std::string>{"calendarPrompt", "approaching"}));
  EXPECT_TRUE(logs.has(std::string(kSchedTarget) + "Meeting approaching in 61s: Review"));

  // Through its start and the tenth cycle's refresh of the same events: starting once, nothing
  // repeated.
  for (int i = 0; i < 9; ++i) next_cycle();
  // One refresh at the start and one at the tenth cycle, 300 s on. By then the appointment began
  // 209 s ago and the other meeting 420 s ago, both still inside their windows, so only the
  // remembered keys prevent a repeat.
  EXPECT_EQ(source->refreshes(), 2u);
  EXPECT_EQ(recorder.announcements(), (std::vector<std::string>{"calendarPrompt", "approaching", "starting"}));
  // The list goes out with each refresh, not with each pass: eleven passes, two lists.
  EXPECT_EQ(recorder.named("vantiro-appointments-updated").size(), 2u);
  EXPECT_TRUE(logs.has(std::string(kSchedTarget) + "Refreshed appointments: 2 upcoming meetings"));
  EXPECT_TRUE(scheduler->announcements().contains(SchedulerAnnouncements::Set::approaching, "appointment:a1"));
}

TEST_F(MeetingSchedulerLoop, changed_event_without_key_is_a_new_meeting) {
  auto before = event_at(seconds(-10), minutes(20), std::nullopt, "Standup");
  auto renamed = before;
  renamed.title = "Daily standup";
  source->answers = {{before}, {renamed}};
  start_and_pass();
  // Ten cycles bring the second refresh with the new title. The meeting then began 310 s ago,
  // still recent enough for a prompt.
  for (int i = 0; i < 10; ++i) next_cycle();
  ASSERT_EQ(source->refreshes(), 2u);
  const auto prompts = recorder.named("vantiro-calendar-meeting-prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // Without an id the key is made of source, start, end and title, so a new title alone gives a
  // new key and a second prompt.
  EXPECT_EQ(prompts[1]["eventKey"], "google|" + before.start + "|" + before.end + "|Daily standup");
}

TEST_F(MeetingSchedulerLoop, failed_announcement_is_logged_and_not_repeated) {
  source->answers = {{event_at(seconds(90), minutes(30), "a1", "Review")}};
  recorder.failing = {"vantiro-meeting-approaching"};
  start_and_pass();
  next_cycle();
  // On the second pass the meeting is 60 s away and still inside the approaching window, so a
  // retry would have made this two. The key counts as announced even though the send failed.
  EXPECT_EQ(recorder.named("vantiro-meeting-approaching").size(), 1u);
  EXPECT_TRUE(logs.has(std::string(kSchedTarget) + "Failed to emit meeting-approaching event: the window is gone"));
}

TEST_F(MeetingSchedulerLoop, stop_during_the_sleep_wakes_the_loop_at_once) {
  source->answers = {{event_at(minutes(30), minutes(60), "a1")}};
  start_and_pass();
  const auto slept_at = clock.now();
  scheduler->request_stop();
  ASSERT_TRUE(wait_for_log("Meeting scheduler background loop ended"));
  // Virtual time has not moved, so it was the stop that woke the loop and not the end of its 30 s
  // sleep.
  EXPECT_EQ(clock.now(), slept_at);
  EXPECT_EQ(sched_logs(),
            (std::vector<std::string>{"Meeting scheduler background loop started", "Meeting scheduler stop requested",
                                      "Meeting scheduler background loop ended"}));
  EXPECT_FALSE(scheduler->is_running());
}

TEST_F(MeetingSchedulerLoop, stop_during_a_pass_lets_the_pass_finish) {
  source->answers = {{event_at(seconds(30), minutes(30), "a1"), event_at(seconds(40), minutes(30), "a2"),
                      event_at(seconds(-5), seconds(20), "a3")}};
  // Set before the start, since the loop's thread reads it. The stop is requested from inside the
  // first approaching announcement, and again from the second.
  recorder.on_send = [this](const std::string& event) {
    if (event == "vantiro-meeting-approaching") scheduler->request_stop();
  };
  runner.start(scheduler);
  ASSERT_TRUE(wait_for_log("Meeting scheduler background loop ended"));
  runner.shutdown();
  // Three announcements still follow the one that asked for the stop: the second approaching, then
  // starting and ending for the meeting that ends in 20 s.
  EXPECT_EQ(recorder.announcements(), (std::vector<std::string>{"approaching", "approaching", "starting", "ending"}));
  const auto records = sched_logs();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(records.end() - 3, records.end()),
            (std::vector<std::string>{"Meeting ending: Sync", "Meeting scheduler stopping",
                                      "Meeting scheduler background loop ended"}));
  // The loop left straight after the pass without going to sleep once more.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(MeetingSchedulerLoop, stop_during_the_first_refresh_ends_without_a_record) {
  source->answers = {{event_at(seconds(30), minutes(30), "a1")}};
  source->on_refresh = [this] { scheduler->request_stop(); };
  runner.start(scheduler);
  // Joining is the only way to wait here, because a loop stopped in its first refresh writes no
  // end record to look for.
  runner.shutdown();
  EXPECT_TRUE(recorder.sent.empty());
  EXPECT_EQ(sched_logs(), (std::vector<std::string>{"Meeting scheduler background loop started",
                                                    "Meeting scheduler stop requested"}));
}

TEST_F(MeetingSchedulerLoop, stop_during_a_later_refresh_ends_the_loop) {
  source->answers = {{event_at(minutes(60), minutes(90), "a1")}};
  start_and_pass();
  // Set only now, while the loop sleeps, so that the first refresh went through normally and the
  // next one requests the stop.
  source->on_refresh = [this] { scheduler->request_stop(); };
  for (int i = 0; i < 9; ++i) next_cycle();
  // The tenth cycle is advanced by hand because next_cycle() would wait for a sleep that does not
  // come.
  clock.advance(seconds(30));
  ASSERT_TRUE(wait_for_log("Meeting scheduler background loop ended"));
  const auto records = sched_logs();
  EXPECT_EQ(std::vector<std::string>(records.end() - 2, records.end()),
            (std::vector<std::string>{"Meeting scheduler stop requested", "Meeting scheduler background loop ended"}));
  // Only the first list was sent; what the interrupted refresh returned is dropped.
  EXPECT_EQ(recorder.named("vantiro-appointments-updated").size(), 1u);
}

TEST_F(MeetingSchedulerLoop, second_start_of_one_scheduler_runs_no_second_loop) {
  start_and_pass();
  runner.start(scheduler);
  next_cycle();
  // A second loop would have made its own first refresh, so the count would be two.
  EXPECT_EQ(source->refreshes(), 1u);
  const auto records = sched_logs();
  EXPECT_EQ(std::count(records.begin(), records.end(), "Meeting scheduler already running, skipping start"), 1);
  EXPECT_EQ(std::count(records.begin(), records.end(), "Meeting scheduler background loop started"), 1);
  EXPECT_EQ(clock.sleepers(), 1u);
}

TEST_F(MeetingSchedulerLoop, stopped_scheduler_does_not_start_again) {
  start_and_pass();
  scheduler->request_stop();
  ASSERT_TRUE(wait_for_log("Meeting scheduler background loop ended"));
  // A stop is final for a scheduler object: starting it again does nothing, and a new one is
  // needed to go on.
  runner.start(scheduler);
  EXPECT_FALSE(scheduler->is_running());
  EXPECT_EQ(source->refreshes(), 1u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(MeetingSchedulerLoop, shutdown_joins_a_sleeping_loop) {
  start_and_pass();
  // No stop was requested by the test, so shutdown() itself has to wake the sleeping loop before
  // it can join it.
  runner.shutdown();
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(logs.has(std::string(kSchedTarget) + "Meeting scheduler background loop ended"));
  // Refused once shut down: no loop, and the flag stays clear.
  auto late = std::make_shared<MeetingScheduler>(source);
  runner.start(late);
  EXPECT_FALSE(late->is_running());
}

TEST_F(MeetingSchedulerLoop, tray_handles_read_only_the_running_schedulers_calendar) {
  std::size_t seen = 0;
  const StoredCalendar::Visit count = [&](const std::vector<VantiroCalendarEvent>& events, const IsCovered&) {
    seen = events.size();
  };
  // Nothing has been started yet, so there is no calendar to read and the visitor is not called.
  EXPECT_FALSE(runner.lists().read_if_running(count));

  source->answers = {{event_at(minutes(30), minutes(60), "a1"), event_at(minutes(40), minutes(60), "a2")}};
  start_and_pass();
  EXPECT_TRUE(runner.lists().read_if_running(count));
  EXPECT_EQ(seen, 2u);

  scheduler->request_stop();
  // Refused as soon as the stop is requested, without waiting for the loop to end.
  EXPECT_FALSE(runner.lists().read_if_running(count));

  // A new start replaces the handles.
  auto next_source = std::make_shared<SchedFakeSource>();
  next_source->answers = {{event_at(minutes(30), minutes(60), "b1")}};
  auto next = std::make_shared<MeetingScheduler>(next_source);
  // The old loop must be over first, so that the sleeper waited for below can only be the new one.
  ASSERT_TRUE(wait_for_log("Meeting scheduler background loop ended"));
  runner.start(next);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(runner.lists().read_if_running(count));
  // One event instead of two shows that the read now goes to the new scheduler's source.
  EXPECT_EQ(seen, 1u);
  // The fixture's destructor stops only its own scheduler, so this one is stopped here and joined
  // by the runner's shutdown.
  next->request_stop();
}

}  // namespace
}  // namespace vl::vantiro
