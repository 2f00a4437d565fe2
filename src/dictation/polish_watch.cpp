/*
 * Runs a blocking call on the caller's thread while a second thread polls for a moved generation
 * or a passed deadline. Both sides share one optional result under a mutex; whoever fills it first
 * decides the answer, and the other leaves it alone.
 */
#include "dictation/polish_watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vl::dictation {

WatchEnd race_limit_and_cancel(rt::Clock& clock, const std::atomic<std::uint64_t>& generation,
                               std::uint64_t remembered, rt::Clock::Duration limit, const rt::CancelToken& token,
                               const std::function<void()>& call) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WatchEnd> end;  // the first side to finish writes it
  const auto deadline = clock.deadline_after(limit);

  std::jthread watcher([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      if (end) return;
      // Checked before the deadline, so a look that finds both reports cancelled.
      if (generation.load() != remembered) {
        end = WatchEnd::cancelled;
        break;
      }
      const auto now = clock.now();
      if (now >= deadline) {
        end = WatchEnd::timed_out;
        break;
      }
      clock.wait_until(lock, changed, std::min(deadline, now + kCancelWatchInterval), [&] { return end.has_value(); });
    }
    // Released first, so the token is cancelled without holding the mutex that CallDone needs.
    lock.unlock();
    token.cancel();
  });

  // Ends the race when the call returns, or throws: the watcher then stops before it is joined.
  struct CallDone {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::optional<WatchEnd>& end;
    ~CallDone() {
      {
        std::lock_guard lock(mutex);
        if (!end) end = WatchEnd::finished;
      }
      changed.notify_all();
    }
  };
  {
    CallDone done{mutex, changed, end};
    call();
  }
  watcher.join();
  // Filled by now on either path, and the join makes reading it without the lock sound.
  return *end;
}

}  // namespace vl::dictation
