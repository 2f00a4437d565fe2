#pragma once
// The meeting scheduler's state and the slot that holds the running scheduler's state. The
// composition root makes one SchedulerSlot and registers it with the App; the scheduler puts its
// state in, and whoever changes the account stops it through the slot.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "runtime/locked.hpp"
#include "vantiro/calendar_event.hpp"
#include "vantiro/client.hpp"

namespace vl::vantiro {

// Today's meetings as last fetched and the appointments a notetaker covers, each replaced whole
// under its own lock. Shared (shared_ptr) between the scheduler loop and the commands.
struct SchedulerState {
  explicit SchedulerState(VantiroClient c) : client(std::move(c)) {}
  SchedulerState(const SchedulerState&) = delete;
  SchedulerState& operator=(const SchedulerState&) = delete;

  // Sends every fetch of this state.
  const VantiroClient client;
  rt::Locked<std::vector<VantiroCalendarEvent>> events;
  rt::Locked<std::set<std::string>> covered_appointment_ids;
  // The scheduler loop ends once it finds this cleared.
  std::atomic<bool> running{false};
  // Cancelled with every stop, so that the loop wakes from its sleep at once.
  rt::CancelToken stop_requested;
};

// At most one running scheduler's state, behind a mutex. Safe from any thread. Lock order: the
// account lock (AccountLock) before this slot's mutex.
class SchedulerSlot {
 public:
  // Holds the slot's mutex while it lives.
  class Guard {
   public:
    explicit Guard(SchedulerSlot& slot) : slot_(slot), lock_(slot.mutex_) {}
    std::shared_ptr<SchedulerState>& state() { return slot_.state_; }
    // Takes the state out, clears its running flag, cancels its stop_requested and logs
    // "Meeting scheduler stop requested";
    // false (nothing logged) when the slot was empty.
    bool stop();

   private:
    SchedulerSlot& slot_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() { return Guard(*this); }
  // Puts the running scheduler's state in, replacing one that was there.
  void install(std::shared_ptr<SchedulerState> state) { lock().state() = std::move(state); }
  // The running scheduler's state, or null.
  std::shared_ptr<SchedulerState> current() { return lock().state(); }
  // lock().stop().
  bool stop() { return lock().stop(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<SchedulerState> state_;
};

}  // namespace vl::vantiro
