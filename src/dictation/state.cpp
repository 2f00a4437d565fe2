/*
 * Keeps the current dictation status and passes each change on through the connected hooks. A
 * report stores its JSON under status_mutex_, lets go of the lock and then calls out, so status()
 * can answer a window that asks later. Level tasks run beside this on their own threads and watch
 * the generation, the take id and the active hook to learn when their take is over. The selection
 * and paste target sit in slots behind a second mutex and are normally emptied by whoever takes
 * them.
 */
#include "dictation/state.hpp"

#include "dictation/pill.hpp"

#include <chrono>
#include <condition_variable>

namespace vl::dictation {

const char* dictation_state_name(DictationState state) {
  switch (state) {
    case DictationState::idle: return "idle";
    case DictationState::starting: return "starting";
    case DictationState::listening: return "listening";
    case DictationState::working: return "working";
    case DictationState::result: return "result";
    case DictationState::error: return "error";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "idle";
}

DictationStatusHub::DictationStatusHub(rt::Clock& clock) : clock_(clock) {}

DictationStatusHub::~DictationStatusHub() { stop(); }

// Written without a lock, while the reports read hooks_ from any thread; connecting during a
// report would be a data race.
void DictationStatusHub::connect(DictationReportHooks hooks) { hooks_ = std::move(hooks); }

void DictationStatusHub::emit(std::string_view event, const nlohmann::json& payload) const {
  if (hooks_.emit_all) hooks_.emit_all(event, payload);
}

void DictationStatusHub::dictation_status_event(nlohmann::json status) {
  {
    // Held only for the copy, so a hook that calls status() while handling the event does not
    // deadlock.
    std::lock_guard lock(status_mutex_);
    status_ = status;
  }
  emit(kDictationStatusEvent, status);
}

void DictationStatusHub::set_state(DictationState state) {
  dictation_status_event(nlohmann::json{{"state", dictation_state_name(state)}});
}

void DictationStatusHub::emit_dictation_error(const std::string& message) {
  if (hooks_.set_cancel_key) hooks_.set_cancel_key(false);
  // Stored before the overlay is shown, so a status() call made once it appears already finds the
  // error.
  dictation_status_event(nlohmann::json{{"message", message}, {"state", "error"}});
  if (hooks_.show_pill) hooks_.show_pill();
  emit(kDictationErrorEvent, nlohmann::json(message));
}

void DictationStatusHub::emit_dictation_cancelled() {
  // Level tasks compare this number with the one they started with, so they see the cancel even
  // while the hooks below are still running.
  generation.fetch_add(1);
  if (hooks_.set_cancel_key) hooks_.set_cancel_key(false);
  if (hooks_.cancel_session) hooks_.cancel_session();
  if (hooks_.set_tray_tooltip) hooks_.set_tray_tooltip(false);
  if (hooks_.hide_pill) hooks_.hide_pill();
  set_state(DictationState::idle);
  emit(kDictationCancelledEvent, nullptr);
}

void DictationStatusHub::emit_dictation_needs_permission() { emit(kDictationNeedsPermissionEvent, nullptr); }

nlohmann::json DictationStatusHub::status() const {
  std::lock_guard lock(status_mutex_);
  if (status_) return *status_;
  return nlohmann::json{{"state", "idle"}};
}

bool DictationStatusHub::active() const { return hooks_.active && hooks_.active(); }

void DictationStatusHub::start_dictation_level_task(std::uint64_t for_generation, std::uint64_t for_take) {
  // Counted before the thread starts, so running_level_tasks() includes the task at once; a
  // refused start is taken back below.
  level_running_.fetch_add(1);
  const bool started = level_tasks_.start([this, for_generation, for_take](std::stop_token stop) {
    // Lowers the count on every way out of the task, the early return in the loop included.
    struct Running {
      std::atomic<int>& count;
      ~Running() { count.fetch_sub(1); }
    } running{level_running_};
    std::mutex mutex;
    std::condition_variable woken;
    // Taking the mutex before notifying keeps a stop from slipping in between the wait's check and
    // its sleep, where the wake-up would be lost. Declared after `mutex` and `woken`, the callback
    // is also unregistered before they are destroyed.
    std::stop_callback wake(stop, [&] {
      std::lock_guard lock(mutex);
      woken.notify_all();
    });
    while (!stop.stop_requested()) {
      // One difference is enough to end the task: a cancel, a newer take or a session no longer
      // active. It is noticed at the next pass, about 50 ms later at most.
      if (generation.load() != for_generation || take_id.load() != for_take || !active()) return;
      const float level = hooks_.level ? hooks_.level() : 0.0F;
      if (hooks_.emit_to) hooks_.emit_to(kPillLabel, kDictationLevelEvent, nlohmann::json(level));
      std::unique_lock lock(mutex);
      clock_.wait_until(lock, woken, clock_.deadline_after(std::chrono::milliseconds(50)),
                        [&] { return stop.stop_requested(); });
    }
  });
  if (!started) level_running_.fetch_sub(1);
}

void DictationStatusHub::stop() { level_tasks_.stop(); }

void DictationStatusHub::set_selection(std::optional<EditSelection> selection) {
  std::lock_guard lock(slots_mutex_);
  selection_ = std::move(selection);
}

std::optional<EditSelection> DictationStatusHub::take_selection() {
  std::lock_guard lock(slots_mutex_);
  // Empties the slot in the same locked step, so of two callers only one gets the selection.
  return std::exchange(selection_, std::nullopt);
}

void DictationStatusHub::set_paste_target(std::optional<PasteTarget> target) {
  std::lock_guard lock(slots_mutex_);
  paste_target_ = std::move(target);
}

std::optional<PasteTarget> DictationStatusHub::take_paste_target() {
  std::lock_guard lock(slots_mutex_);
  return std::exchange(paste_target_, std::nullopt);
}

std::optional<PasteTarget> DictationStatusHub::paste_target() const {
  std::lock_guard lock(slots_mutex_);
  return paste_target_;
}

}  // namespace vl::dictation
