#pragma once
// The meeting scheduler: a loop that refreshes today's meetings now and then and, every 30 s,
// announces to the interface once per event key that a meeting approaches, starts or ends.
//
// A MeetingScheduler is one start: its running flag and announced keys, created anew for every
// start and shared by the running-scheduler slot, the commands and its own loop. The
// SchedulerRunner is owned by the composition root: it starts the loops on threads of its own,
// keeps the tray's handles to the running scheduler's calendar, and joins every loop at shutdown.
// scheduler_for_state() puts a scheduler over a SchedulerState and its fetches.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "runtime/locked.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"
#include "vantiro/upcoming.hpp"

namespace vl::rt {
class Clock;
}

namespace vl::vantiro {

struct SchedulerState;

// Where a scheduler's events come from: the stored calendar plus its refresh from the service.
class SchedulerSource : public StoredCalendar {
 public:
  // Fetches today's events, stores them and the notetaker coverage (see StoredCalendar) and
  // returns them. Never fails: an empty list when every source fails. `stop` is cancelled when
  // the scheduler stops, so that a request under way may give up early. Runs on the loop's thread.
  virtual std::vector<VantiroCalendarEvent> refresh(const rt::CancelToken& stop) = 0;
};

// Sends an event to every window; the error text is logged by the caller.
using SchedulerEmit = std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)>;

// The keys already announced, one set per kind (approaching and calendar prompts share one). Never
// pruned: they live as long as the start they belong to. Safe from any thread.
class SchedulerAnnouncements {
 public:
  enum class Set { approaching, starting, ending };

  // Under the write lock of `set`: when `key` is new, inserts it and calls `announce` before
  // releasing the lock. True when it was new.
  bool announce_once(Set set, const std::string& key, const std::function<void()>& announce);
  bool contains(Set set, const std::string& key) const;

 private:
  rt::Locked<std::set<std::string>>& of(Set set);
  const rt::Locked<std::set<std::string>>& of(Set set) const;

  rt::Locked<std::set<std::string>> approaching_;
  rt::Locked<std::set<std::string>> starting_;
  rt::Locked<std::set<std::string>> ending_;
};

class SchedulerRunner;

// One start of the scheduler. Create it with std::make_shared and start it once through a
// SchedulerRunner; a stopped scheduler does not start again (make a new one). Safe from any thread.
class MeetingScheduler {
 public:
  // `running` is the flag to watch and set (one of its own when null); cancelling `stop` wakes
  // the loop and ends it, as request_stop() does.
  explicit MeetingScheduler(std::shared_ptr<SchedulerSource> source,
                            std::shared_ptr<std::atomic<bool>> running = nullptr,
                            rt::CancelToken stop = rt::CancelToken());
  MeetingScheduler(const MeetingScheduler&) = delete;
  MeetingScheduler& operator=(const MeetingScheduler&) = delete;

  // Clears the running flag, logs "Meeting scheduler stop requested" and cancels the stop token,
  // which wakes the loop from its sleep. The loop ends at its next check; a pass under way
  // completes.
  void request_stop();
  bool is_running() const;

  const std::shared_ptr<SchedulerSource>& source() const { return source_; }
  // The flag the tray's handles watch.
  std::shared_ptr<const std::atomic<bool>> running_flag() const { return running_; }
  const SchedulerAnnouncements& announcements() const { return announced_; }

 private:
  friend class SchedulerRunner;

  std::shared_ptr<SchedulerSource> source_;
  std::shared_ptr<std::atomic<bool>> running_;
  SchedulerAnnouncements announced_;
  rt::CancelToken stop_;
};

// The source over one SchedulerState: its stored events and coverage, refreshed with
// fetch_todays_events; `stop` cancels the request under way.
class StateSchedulerSource final : public SchedulerSource {
 public:
  explicit StateSchedulerSource(std::shared_ptr<SchedulerState> state);
  std::vector<VantiroCalendarEvent> refresh(const rt::CancelToken& stop) override;
  void read(const Visit& visit) const override;

 private:
  std::shared_ptr<SchedulerState> state_;
};

// A scheduler over `state` that shares the state's running flag and stop token, so that the slot's
// stop ends its loop at once.
std::shared_ptr<MeetingScheduler> scheduler_for_state(const std::shared_ptr<SchedulerState>& state);

// The tray's handles to the calendar of the scheduler last started. Nothing clears them; they are
// read only while that scheduler's flag is set. Safe from any thread.
class SchedulerLists {
 public:
  void replace(std::shared_ptr<const StoredCalendar> calendar, std::shared_ptr<const std::atomic<bool>> running);
  // Calls `visit` under the calendar's read locks when a scheduler was started and its flag is
  // set; false (and no call) otherwise. The handles are copied out first, so no lock of this
  // object is held while `visit` runs.
  bool read_if_running(const StoredCalendar::Visit& visit) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const StoredCalendar> calendar_;
  std::shared_ptr<const std::atomic<bool>> running_;
};

// Owned by the composition root; outlives every loop it starts (its destructor joins them).
class SchedulerRunner {
 public:
  // `emit` sends to every window; `clock` times the sleeps and gives the current UTC time.
  SchedulerRunner(SchedulerEmit emit, rt::Clock& clock);
  ~SchedulerRunner();
  SchedulerRunner(const SchedulerRunner&) = delete;
  SchedulerRunner& operator=(const SchedulerRunner&) = delete;

  // Starts the scheduler's loop unless its flag is set already (then logs "Meeting scheduler
  // already running, skipping start"); points the tray's handles at its calendar. Returns at once.
  void start(const std::shared_ptr<MeetingScheduler>& scheduler);

  // One pass over the stored events at the current time: announces each applicable moment once
  // per event key. Does nothing while the scheduler's flag is clear.
  void tick(MeetingScheduler& scheduler);

  // Wakes every loop and joins it; later starts are refused. Called by the root at shutdown.
  void shutdown();

  SchedulerLists& lists() { return lists_; }
  const SchedulerLists& lists() const { return lists_; }

 private:
  void run_loop(MeetingScheduler& scheduler, const rt::CancelToken& wake);
  // Sends the upcoming-meetings list built from the stored events; returns its length.
  std::size_t emit_list(MeetingScheduler& scheduler);

  SchedulerEmit emit_;
  rt::Clock& clock_;
  SchedulerLists lists_;
  rt::ThreadGroup loops_;
};

}  // namespace vl::vantiro
