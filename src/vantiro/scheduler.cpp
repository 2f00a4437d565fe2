/*
 * Runs the meeting scheduler: a background loop refreshes the stored events, sends the upcoming
 * list and announces meetings that approach, start or end. The runner's start() claims the
 * scheduler's running flag, publishes its calendar for other readers and launches run_loop(),
 * which calls tick() after each sleep. tick() compares the stored events with the clock and passes
 * each due moment through the announced-key sets, so repeated passes stay silent. A stop clears
 * the flag and cancels the scheduler's token; shutdown cancels only a child token of the loop and
 * joins the threads.
 */
#include "vantiro/scheduler.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stop_token>
#include <utility>

#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "vantiro/calendar_fetch.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::vantiro {

namespace {

constexpr const char* kTarget = "app_lib::vantiro::scheduler";
constexpr auto kCyclePeriod = std::chrono::seconds(30);
// Every tenth cycle refreshes the events, about every five minutes.
constexpr std::uint32_t kCyclesPerRefresh = 10;

// In seconds, like the two limits below.
constexpr std::int64_t kApproachingWithin = 90;
// A start at most this many seconds ago still counts as starting.
constexpr std::int64_t kStartedWithin = 599;
constexpr std::int64_t kEndingWithin = 30;

// How one kind is announced: the key set that remembers it, the eventType put in the payload, the
// name of the emitted event, and the start of the log line when sending fails.
struct AnnouncementKind {
  SchedulerAnnouncements::Set set;
  const char* type;
  const char* event;
  const char* failure;
};

constexpr AnnouncementKind kApproaching{SchedulerAnnouncements::Set::approaching, "approaching",
                                        "vantiro-meeting-approaching", "Failed to emit meeting-approaching event: "};
// Shares the approaching set, so a key that was prompted for is not announced as approaching
// later.
constexpr AnnouncementKind kCalendarPrompt{SchedulerAnnouncements::Set::approaching, "calendarPrompt",
                                           "vantiro-calendar-meeting-prompt",
                                           "Failed to emit calendar meeting prompt: "};
constexpr AnnouncementKind kStarting{SchedulerAnnouncements::Set::starting, "starting", "vantiro-meeting-starting",
                                     "Failed to emit meeting-starting event: "};
constexpr AnnouncementKind kEnding{SchedulerAnnouncements::Set::ending, "ending", "vantiro-meeting-ending",
                                   "Failed to emit meeting-ending event: "};

}  // namespace

// Must map the sets exactly as the const overload below does, or contains() would look in a
// different set from the one announce_once() fills.
rt::Locked<std::set<std::string>>& SchedulerAnnouncements::of(Set set) {
  switch (set) {
    case Set::starting: return starting_;
    case Set::ending: return ending_;
    case Set::approaching: break;
  }
  return approaching_;
}

const rt::Locked<std::set<std::string>>& SchedulerAnnouncements::of(Set set) const {
  switch (set) {
    case Set::starting: return starting_;
    case Set::ending: return ending_;
    case Set::approaching: break;
  }
  return approaching_;
}

// The key goes in before the call, so a second caller with the same key waits for the lock, finds
// it present and stays silent.
bool SchedulerAnnouncements::announce_once(Set set, const std::string& key, const std::function<void()>& announce) {
  return of(set).write([&](std::set<std::string>& keys) {
    if (!keys.insert(key).second) return false;
    announce();
    return true;
  });
}

bool SchedulerAnnouncements::contains(Set set, const std::string& key) const {
  return of(set).read([&](const std::set<std::string>& keys) { return keys.count(key) > 0; });
}

MeetingScheduler::MeetingScheduler(std::shared_ptr<SchedulerSource> source, std::shared_ptr<std::atomic<bool>> running,
                                   rt::CancelToken stop)
    : source_(std::move(source)),
      running_(running ? std::move(running) : std::make_shared<std::atomic<bool>>(false)),
      stop_(std::move(stop)) {}

// The cancelled token is also what makes a later start() refuse this scheduler.
void MeetingScheduler::request_stop() {
  running_->exchange(false);
  log::info(kTarget, "Meeting scheduler stop requested");
  stop_.cancel();
}

bool MeetingScheduler::is_running() const { return running_->load(); }

StateSchedulerSource::StateSchedulerSource(std::shared_ptr<SchedulerState> state) : state_(std::move(state)) {}

std::vector<VantiroCalendarEvent> StateSchedulerSource::refresh(const rt::CancelToken& stop) {
  // A stop or the exit ends a request under way instead of waiting out its time-out.
  return fetch_todays_events(*state_, state_->client.cancellable([stop] { return stop.is_cancelled(); }));
}

// Holds the read locks of both the events and the ids while the visitor runs, taken in this order.
// The lookup passed to it refers to the locked set, so it must not be kept after the visit.
void StateSchedulerSource::read(const Visit& visit) const {
  state_->events.read([&](const std::vector<VantiroCalendarEvent>& events) {
    state_->covered_appointment_ids.read([&](const std::set<std::string>& ids) {
      visit(events, [&](const std::string& id) { return ids.count(id) > 0; });
    });
  });
}

std::shared_ptr<MeetingScheduler> scheduler_for_state(const std::shared_ptr<SchedulerState>& state) {
  // Shares ownership of the state, pointing at its flag.
  std::shared_ptr<std::atomic<bool>> running(state, &state->running);
  return std::make_shared<MeetingScheduler>(std::make_shared<StateSchedulerSource>(state), std::move(running),
                                            state->stop_requested);
}

// Both handles change under one lock, so a reader cannot pair one scheduler's calendar with
// another's flag.
void SchedulerLists::replace(std::shared_ptr<const StoredCalendar> calendar,
                             std::shared_ptr<const std::atomic<bool>> running) {
  std::lock_guard lock(mutex_);
  calendar_ = std::move(calendar);
  running_ = std::move(running);
}

bool SchedulerLists::read_if_running(const StoredCalendar::Visit& visit) const {
  std::shared_ptr<const StoredCalendar> calendar;
  std::shared_ptr<const std::atomic<bool>> running;
  {
    std::lock_guard lock(mutex_);
    calendar = calendar_;
    running = running_;
  }
  // The flag is tested once, so a scheduler that stops right after this still gets its visit; the
  // copied pointers keep the calendar alive meanwhile.
  if (!calendar || !running || !running->load()) return false;
  calendar->read(visit);
  return true;
}

SchedulerRunner::SchedulerRunner(SchedulerEmit emit, rt::Clock& clock) : emit_(std::move(emit)), clock_(clock) {}

// The loops use this object's clock, emitter and lists, so they must be joined before the members
// go away.
SchedulerRunner::~SchedulerRunner() { shutdown(); }

void SchedulerRunner::shutdown() { loops_.stop(); }

void SchedulerRunner::start(const std::shared_ptr<MeetingScheduler>& scheduler) {
  // Tested before the flag is touched, so a refused start leaves it clear.
  if (scheduler->stop_.is_cancelled()) return;
  // Testing and setting in one step lets only one of two simultaneous starts go on.
  if (scheduler->running_->exchange(true)) {
    log::info(kTarget, "Meeting scheduler already running, skipping start");
    return;
  }
  lists_.replace(scheduler->source_, scheduler->running_);
  // Shutdown cancels this child alone, leaving the scheduler's own token as it was.
  rt::CancelToken wake = scheduler->stop_.child();
  // The lambda owns a reference to the scheduler, which therefore outlives its loop. If shutdown
  // was requested before the callback is registered, the callback runs at once and the loop still
  // sees the cancel.
  const bool started = loops_.start([this, scheduler, wake](std::stop_token shutdown) {
    std::stop_callback on_shutdown(shutdown, [&wake] { wake.cancel(); });
    run_loop(*scheduler, wake);
  });
  // Without a loop nothing would serve this scheduler, so the flag is given back; the handles
  // published above then read as not running.
  if (!started) scheduler->running_->store(false);
}

std::size_t SchedulerRunner::emit_list(MeetingScheduler& scheduler) {
  const auto list = upcoming_meetings(*scheduler.source_, clock_);
  // The list is sent again at the next refresh; a failure here has no record.
  if (emit_) (void)emit_("vantiro-appointments-updated", to_json(list));
  return list.size();
}

void SchedulerRunner::run_loop(MeetingScheduler& scheduler, const rt::CancelToken& wake) {
  // A stop clears the flag and cancels `wake` through its parent; shutdown cancels `wake` alone.
  const auto running = [&] { return scheduler.running_->load() && !wake.is_cancelled(); };

  log::info(kTarget, "Meeting scheduler background loop started");
  // The first refresh, list and pass come before any sleep, so a meeting that is already near does
  // not wait for a full period. The refresh can take long, hence the check after it.
  scheduler.source_->refresh(wake);
  if (!running()) return;
  emit_list(scheduler);
  tick(scheduler);

  std::uint32_t cycle = 0;
  for (;;) {
    if (!running()) {
      log::info(kTarget, "Meeting scheduler stopping");
      log::info(kTarget, "Meeting scheduler background loop ended");
      return;
    }
    // A cancelled wake token ends the sleep early, and the check below then leaves without another
    // pass.
    clock_.sleep_for(kCyclePeriod, &wake);
    if (!running()) {
      log::info(kTarget, "Meeting scheduler background loop ended");
      return;
    }
    // Refreshing comes before the tick, so the tenth pass already judges the new events.
    if (++cycle >= kCyclesPerRefresh) {
      cycle = 0;
      scheduler.source_->refresh(wake);
      if (!running()) {
        log::info(kTarget, "Meeting scheduler background loop ended");
        return;
      }
      const std::size_t count = emit_list(scheduler);
      log::info(kTarget, "Refreshed appointments: {} upcoming meetings", count);
    }
    tick(scheduler);
  }
}

void SchedulerRunner::tick(MeetingScheduler& scheduler) {
  if (!scheduler.running_->load()) return;

  // Works on a copy of base, because one event can be announced as several kinds in the same pass.
  const auto announce = [&](const AnnouncementKind& kind, const MeetingEvent& base, const std::string& message) {
    scheduler.announced_.announce_once(kind.set, base.eventKey, [&] {
      MeetingEvent payload = base;
      payload.eventType = kind.type;
      log::info(kTarget, "{}", message);
      // The key stays announced even when sending failed, so nothing is repeated.
      const Status sent = emit_ ? emit_(kind.event, payload.to_json()) : ok();
      if (!sent) log::error(kTarget, "{}{}", kind.failure, sent.error_text());
    });
  };

  scheduler.source_->read([&](const std::vector<VantiroCalendarEvent>& events, const IsCovered& covered) {
    // One instant serves the whole pass, so all events are measured against the same time.
    const EventInstant now = EventInstant::from(clock_.system_now());
    for (const VantiroCalendarEvent& event : events) {
      const auto window = event_window(event);
      if (!window) continue;
      // Positive while the moment lies ahead, negative once it has passed: s = 45 is a start in 45
      // seconds, s = -45 one that is 45 seconds old.
      const std::int64_t s = whole_seconds_between(window->start, now);
      const std::int64_t e = whole_seconds_between(window->end, now);
      const MeetingEvent base = MeetingEvent::from_event(event);

      // The prompt covers s from 90 down to -599 as long as the event has not ended: at s = -600
      // it is too late, and e = 0 rules it out too.
      if (!event.appointmentId) {
        // An event of a connected calendar the service does not manage: only a prompt to record.
        if (s >= -kStartedWithin && s <= kApproachingWithin && e >= 1)
          announce(kCalendarPrompt, base, "Prompting to record connected-calendar event: " + base.title);
        continue;
      }
      // Ends at 1 because 0 already counts as starting. With a pass about every 30 seconds a
      // meeting falls in this range several times, and the key set lets only the first through.
      if (s >= 1 && s <= kApproachingWithin)
        announce(kApproaching, base, fmt::format("Meeting approaching in {}s: {}", s, base.title));
      // The notetaker records a covered appointment, so nothing asks to start one here.
      const bool taken_over = covered && covered(*event.appointmentId);
      // The long look-back still announces a meeting that began before the scheduler did, for
      // instance five minutes ago (s = -300).
      if (!taken_over && s >= -kStartedWithin && s <= 0)
        announce(kStarting, base, "Meeting starting NOW: " + base.title);
      // Reaches 30 seconds to either side of the end, wider than one sleep, so a pass normally
      // lands inside. Covered appointments are announced here as well.
      if (e >= -kEndingWithin && e <= kEndingWithin) announce(kEnding, base, "Meeting ending: " + base.title);
    }
  });
}

}  // namespace vl::vantiro
