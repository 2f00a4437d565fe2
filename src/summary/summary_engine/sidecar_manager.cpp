/*
 * Keeps one helper process and exchanges single text lines with it over its standard input and
 * output. start() spawns a Runner, whose reader thread queues the output lines; send_request() and
 * ping() take turns through the Gate, write one line and wait for the next queued one. A health
 * loop and an idle loop run for each started runner until its own stop token is cancelled.
 * state_mutex_ guards which runner is current and the time of the last activity, while a runner's
 * own mutex guards its queue; spawning, waiting and killing happen outside state_mutex_.
 */
#include "summary/summary_engine/sidecar_manager.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include "summary/summary_engine/sidecar_location.hpp"
#include "summary/summary_engine/sidecar_protocol.hpp"
#include "support/debug_quoted.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::summary_engine::sidecar";
// The longest the reader blocks before it looks at its stop request again.
constexpr auto kReadSlice = std::chrono::milliseconds(250);
constexpr int kRunnerNiceness = 10;  // below our own priority: generation yields to recording

// Lowers the runner's scheduling priority below ours; a refusal leaves it at ours.
void lower_priority(int pid) {
  // getpriority() can return -1 as a real value, so errno, cleared first, is what tells a failure.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  // 19 is the weakest priority: from 0 the runner gets 10, from 12 it gets 19 rather than 22.
  const int wanted = std::min(own + kRunnerNiceness, 19);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), wanted) != 0)
    log::debug(kTarget, "Could not lower the sidecar's priority: errno {}", errno);
}

}  // namespace

// One started runner process. Its reader thread moves each output line into `lines` and notes the
// end of the output; an exchange waits on `changed`.
struct SidecarManager::Runner {
  std::filesystem::path model;
  std::unique_ptr<process::Child> child;
  rt::CancelToken stop;  // this start's own: ends its two loops
  // Once false, start() replaces this runner even for the same model. The reader, the exchanges,
  // the health loop and stop_runner() all clear it.
  std::atomic<bool> healthy{true};
  std::atomic<bool> answered{false};  // it has replied once: it is up, and the ping limit applies
  // Guards `lines` and `ended`; `changed` is notified with it held.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool ended = false;
  std::jthread reader;  // last, so that it is joined before the child goes

  void read_lines(const std::stop_token& stop_reading) {
    while (!stop_reading.stop_requested()) {
      auto line = child->read_line(kReadSlice);
      // A slice without a line is normal. Any other error is taken as the end of the output.
      if (!line && line.error().code == process::kTimedOut) continue;
      std::lock_guard lock(mutex);
      if (!line) {
        // The only sign of a dead runner that needs no exchange: the next start replaces it.
        ended = true;
        healthy = false;
        changed.notify_all();
        return;
      }
      lines.push_back(std::move(line).value());
      changed.notify_all();
    }
  }

  enum class Wait { line, ended, timed_out, cancelled };

  // The order of the checks after the wait is the rule: a queued line wins over the end of the
  // output and over a cancellation, so a reply written just before the runner exits is still
  // delivered.
  Wait wait_line(rt::Clock& clock, rt::Clock::TimePoint deadline, const rt::CancelToken* cancel, std::string& out) {
    std::unique_lock lock(mutex);
    clock.wait_until(lock, changed, deadline,
                     [&] { return !lines.empty() || ended || (cancel != nullptr && cancel->is_cancelled()); });
    if (!lines.empty()) {
      out = std::move(lines.front());
      lines.pop_front();
      return Wait::line;
    }
    if (ended) return Wait::ended;
    if (cancel != nullptr && cancel->is_cancelled()) return Wait::cancelled;
    return Wait::timed_out;
  }

  // Lines nobody asked for (there should be none: the runner answers each request once).
  void drop_stale_lines() {
    // Called with the gate held and before writing, so that a leftover line is not taken for the
    // reply to the next request.
    std::lock_guard lock(mutex);
    if (!lines.empty()) log::warn(kTarget, "Dropping {} unexpected line(s) from the sidecar", lines.size());
    lines.clear();
  }
};

// One exchange at a time, served in arrival order; a waiter whose token is set gives up its turn.
class SidecarManager::Gate {
 public:
  // Each caller draws a ticket and waits until it is served. The token is looked at only while
  // waiting; a free gate is taken even when it is already set.
  bool acquire(const rt::CancelToken* cancel) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    while (serving_ != ticket) {
      if (cancel != nullptr && cancel->is_cancelled()) {
        // The ticket must be recorded, or release() would stop at it and nobody behind it would be
        // served.
        abandoned_.insert(ticket);
        return false;
      }
      // Waits in short slices because a cancellation doesn't notify this condition variable.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }
  // Free only when no ticket is outstanding: after the first acquire() next_ is 1 and serving_ 0,
  // so this fails; after the release both are 1 and it succeeds. It never queues.
  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  // Moves on to the next ticket that is still wanted: with 3 served, 4 abandoned and 5 waiting,
  // serving_ goes to 4, finds it in the set, and goes on to 5.
  void release() {
    std::lock_guard lock(mutex_);
    ++serving_;
    while (abandoned_.erase(serving_) != 0) ++serving_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

namespace {

// Gives the gate back on every way out of an exchange, the early failures included.
template <class G>
struct Held {
  G& gate;
  ~Held() { gate.release(); }
};

// Counts from before the gate is acquired, so requests still waiting for their turn also hold off
// the idle and graceful shutdowns.
struct InFlight {
  std::atomic<std::uint64_t>& count;
  explicit InFlight(std::atomic<std::uint64_t>& c) : count(c) { ++count; }
  ~InFlight() { --count; }
};

}  // namespace

SidecarManager::SidecarManager(std::filesystem::path helper_path, std::uint64_t idle_timeout_secs, rt::Clock& clock,
                               SidecarTimings timings)
    : helper_path_(std::move(helper_path)),
      idle_timeout_secs_(idle_timeout_secs),
      clock_(clock),
      timings_(timings),
      gate_(std::make_unique<Gate>()),
      last_activity_(clock.now()) {}

// Fails when no helper program is found. No process runs until start().
Result<std::shared_ptr<SidecarManager>> make_sidecar_manager(rt::Clock& clock, SidecarTimings timings) {
  auto helper = find_helper_binary(helper_lookup_from_environment());
  if (!helper) return helper.error();
  const std::uint64_t idle = idle_timeout_from_environment();
  log::info(kTarget, "SidecarManager initialized with idle timeout: {}s", idle);
  log::info(kTarget, "Helper binary path: {}", helper->string());
  return std::make_shared<SidecarManager>(*helper, idle, clock, timings);
}

// shutdown() cancels the current runner's token, which ends its loops; they use `this`, so they
// must be finished before the members go.
SidecarManager::~SidecarManager() {
  shutdown();
  loops_.stop();
  log::debug(kTarget, "SidecarManager dropped");
}

// The copy keeps the runner alive for the caller, even if another thread takes it out of use
// meanwhile.
std::shared_ptr<SidecarManager::Runner> SidecarManager::current() const {
  std::lock_guard lock(state_mutex_);
  return runner_;
}

bool SidecarManager::is_healthy() const {
  auto r = current();
  return r && r->healthy;
}

std::optional<std::filesystem::path> SidecarManager::current_model() const {
  auto r = current();
  if (!r) return std::nullopt;
  return r->model;
}

int SidecarManager::runner_pid() const {
  auto r = current();
  return r ? r->child->pid() : -1;
}

rt::Clock::TimePoint SidecarManager::last_activity() const {
  std::lock_guard lock(state_mutex_);
  return last_activity_;
}

void SidecarManager::update_activity() {
  std::lock_guard lock(state_mutex_);
  last_activity_ = clock_.now();
}

// start_mutex_ covers the whole call, so two callers cannot both spawn a runner. state_mutex_ is
// taken only briefly, so that queries don't wait for a spawn.
Status SidecarManager::start(const std::filesystem::path& model_path) {
  std::lock_guard serial(start_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    // Reuse counts as activity, which keeps the idle loop from stopping the runner just before the
    // request arrives.
    if (runner_ && runner_->healthy && runner_->model == model_path) {
      log::debug(kTarget, "Sidecar already running with correct model");
      last_activity_ = clock_.now();
      return ok();
    }
  }
  // The old runner goes first, so a failed spawn leaves no runner at all.
  shutdown();
  log::info(kTarget, "Spawning llama-helper sidecar");
  log::info(kTarget, "Model path: {}", model_path.string());
  process::Command command;
  command.program = helper_path_.string();
  // The helper is given the same idle limit that idle_loop() applies here.
  command.env_set = {{"LLAMA_IDLE_TIMEOUT", std::to_string(idle_timeout_secs_)}};
  auto child = process::Child::spawn(command);
  if (!child) {
    log::error(kTarget, "Spawning the sidecar failed: {}", child.error_text());
    return fail("Failed to spawn llama-helper at " + debug_quoted(helper_path_.string()));
  }
  auto runner = std::make_shared<Runner>();
  runner->model = model_path;
  runner->child = std::move(child).value();
  lower_priority(runner->child->pid());
  // A raw pointer, because a shared one would let the thread keep its own Runner alive. It stays
  // valid: `reader` is the last member and is therefore joined first on destruction.
  runner->reader = std::jthread([raw = runner.get()](std::stop_token stop) { raw->read_lines(stop); });
  {
    std::lock_guard lock(state_mutex_);
    runner_ = runner;
    last_activity_ = clock_.now();
  }
  ++starts_;
  log::info(kTarget, "Sidecar spawned successfully");
  // The loops share ownership of this runner and watch its token, so a later start ends them and
  // begins a new pair.
  loops_.start([this, runner] { health_loop(runner); });
  loops_.start([this, runner] { idle_loop(runner); });
  return ok();
}

Result<std::string> SidecarManager::send_request(const std::string& request, rt::Clock::Duration timeout,
                                                 const rt::CancelToken* cancel) {
  InFlight in_flight(active_);
  if (!gate_->acquire(cancel)) return Error("Generation cancelled by user", kExchangeCancelled);
  Held<Gate> held{*gate_};
  // Read after the gate is acquired, since the runner may have been replaced during the wait for
  // the turn.
  auto runner = current();
  if (!runner) return fail("Sidecar not running");
  runner->drop_stale_lines();
  if (auto written = runner->child->write(request); !written) {
    log::error(kTarget, "Failed to write request to stdin: {}", written.error_text());
    return fail("Failed to write request to stdin");
  }
  // The newline completes the request: the protocol is one line each way.
  if (auto written = runner->child->write("\n"); !written) {
    log::error(kTarget, "Failed to write newline: {}", written.error_text());
    return fail("Failed to write newline");
  }
  // The time spent waiting for the gate and writing doesn't count against the reply.
  const auto deadline = clock_.deadline_after(timeout);
  if (cancel != nullptr) {
    // Wakes the wait below on a cancellation. The weak pointer keeps a long-lived token from
    // holding the runner, and taking the mutex before notifying means the wake-up cannot fall
    // between the waiter's check and its sleep.
    cancel->on_cancel([weak = std::weak_ptr<Runner>(runner)] {
      if (auto r = weak.lock()) {
        std::lock_guard lock(r->mutex);
        r->changed.notify_all();
      }
    });
  }
  std::string line;
  switch (runner->wait_line(clock_, deadline, cancel, line)) {
    case Runner::Wait::line:
      // Set even when the line is refused below: any output shows that the runner is up.
      runner->answered = true;
      if (!text::is_valid_utf8(line)) return fail("Failed to read response from stdout");
      update_activity();
      return std::string(text::trim(line));
    case Runner::Wait::ended:
      runner->healthy = false;
      return fail(std::string(kRunnerCrashed));
    case Runner::Wait::timed_out: {
      const std::string after = human_duration(timeout);
      log::error(kTarget, "Request timeout after {}, shutting down sidecar", after);
      // The runner may still be working on the request; stopping it ends that work and keeps a
      // late reply out of the next exchange. The same holds for a cancellation.
      stop_runner(runner);
      return fail("Request timed out after " + after);
    }
    case Runner::Wait::cancelled:
      log::warn(kTarget, "Generation cancelled by user, shutting down sidecar");
      stop_runner(runner);
      return Error("Generation cancelled by user", kExchangeCancelled);
  }
  return fail("Sidecar not running");
}

Status SidecarManager::health_check() { return ping(current()); }

Status SidecarManager::ping(const std::shared_ptr<Runner>& runner) {
  if (!gate_->try_acquire()) return ok();  // an exchange is under way: it shows the runner's state
  Held<Gate> held{*gate_};
  if (!runner) return fail("Sidecar not running");
  runner->drop_stale_lines();
  if (auto written = runner->child->write(std::string(kPingLine) + "\n"); !written) return written.error();
  std::string line;
  const auto limit = runner->answered ? timings_.ping_timeout : timings_.startup_timeout;
  switch (runner->wait_line(clock_, clock_.deadline_after(limit), nullptr, line)) {
    case Runner::Wait::line:
      runner->answered = true;
      break;
    case Runner::Wait::ended:
      runner->healthy = false;
      return fail(std::string(kRunnerCrashed));
    case Runner::Wait::timed_out:
    case Runner::Wait::cancelled:
      // Cleared before stopping, so stop_runner() skips the shutdown line for a runner that
      // doesn't answer and goes straight to closing its input.
      runner->healthy = false;
      stop_runner(runner);
      return fail("No reply to the ping within " + human_duration(limit));
  }
  const std::string trimmed(text::trim(line));
  // Only a JSON object whose "type" is "pong" passes. Anything else is an error, but the process
  // is left running; health_loop() then marks it unhealthy.
  auto reply = json::parse_strict(trimmed);
  if (!reply) return reply.error();
  if (reply->is_object()) {
    const auto type = reply->find("type");
    if (type != reply->end() && type->is_string() && type->get<std::string>() == "pong") return ok();
  }
  return fail("Unexpected ping response: " + trimmed);
}

void SidecarManager::shutdown() { stop_runner(nullptr); }

// A null `only` stops whichever runner is current; otherwise just that one, so a loop or exchange
// of an old runner cannot stop its successor. The runner is moved out under the lock, so of
// several callers one does the work and the others find nothing.
void SidecarManager::stop_runner(const std::shared_ptr<Runner>& only) {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard lock(state_mutex_);
    if (only && runner_ != only) return;  // already replaced: that runner was stopped then
    runner = std::move(runner_);
    runner_.reset();
  }
  if (runner) {
    runner->stop.cancel();
    // The exchange reads and clears the flag in one step; only a runner that was healthy until now
    // is sent the shutdown line.
    if (runner->healthy.exchange(false)) (void)runner->child->write(std::string(kShutdownLine) + "\n");
    runner->child->close_stdin();
    // Bounded by exit_wait. After a kill the second wait has no limit and collects the ended
    // process.
    if (auto status = runner->child->wait(timings_.exit_wait)) {
      log::info(kTarget, "Sidecar exited with status: {}", status->text());
    } else {
      log::warn(kTarget, "Sidecar didn't exit gracefully, killing");
      runner->child->kill();
      runner->child->wait();
    }
  }
  log::info(kTarget, "Sidecar shutdown complete");
}

// Polls the count of active requests. When the limit passes or `abort` is set it shuts down
// anyway, and a request still waiting then sees its runner end.
void SidecarManager::graceful_shutdown(const rt::CancelToken* abort) {
  log::info(kTarget, "Initiating graceful shutdown of sidecar");
  const auto began = clock_.now();
  for (;;) {
    const std::uint64_t active = active_.load();
    if (active == 0) {
      log::info(kTarget, "No active requests, proceeding with shutdown");
      break;
    }
    if (clock_.now() - began > timings_.graceful_limit || (abort != nullptr && abort->is_cancelled())) {
      log::warn(kTarget, "Timed out waiting for active requests ({} active), forcing shutdown", active);
      break;
    }
    log::debug(kTarget, "Waiting for {} active requests to complete...", active);
    // The sleep is given the token too, so an abort need not wait out a whole poll period.
    clock_.sleep_for(timings_.graceful_poll, abort);
  }
  shutdown();
}

namespace {

// The next tick of a periodic timer started at `begin`: whole periods after it, missed ones skipped.
rt::Clock::TimePoint next_tick(rt::Clock& clock, rt::Clock::TimePoint begin, rt::Clock::Duration period) {
  // With a period of 10 s and 25 s passed, the division gives 2 and the next tick is at 30 s. At
  // exactly 20 s it is also 30 s, so a tick is never due at once.
  const auto passed = (clock.now() - begin) / period;
  return begin + (passed + 1) * period;
}

}  // namespace

void SidecarManager::health_loop(const std::shared_ptr<Runner>& runner) {
  const auto begin = clock_.now();
  // Due at once: the first ping goes out right after the start and has the startup limit.
  auto due = begin;
  for (;;) {
    if (!clock_.sleep_until(due, &runner->stop) || runner->stop.is_cancelled()) {
      log::debug(kTarget, "Health check loop: shutdown flag set, exiting");
      break;
    }
    // An unhealthy runner is not pinged, but the loop stays until the runner's token is cancelled.
    if (!runner->healthy) {
      log::debug(kTarget, "Health check loop: sidecar unhealthy, skipping ping");
    } else if (active_.load() == 0) {
      log::debug(kTarget, "Health check: sending ping");
      if (auto pinged = ping(runner); !pinged) {
        log::warn(kTarget, "Health check failed: {}", pinged.error_text());
        // Covers the failures after which ping() left the flag alone, such as an unexpected
        // answer, so that the next start() spawns a new runner.
        runner->healthy = false;
      }
    }
    ++health_passes_;
    due = next_tick(clock_, begin, timings_.health_period);
  }
  log::debug(kTarget, "Health check loop exited");
}

void SidecarManager::idle_loop(const std::shared_ptr<Runner>& runner) {
  const auto begin = clock_.now();
  auto due = begin;
  for (;;) {
    if (!clock_.sleep_until(due, &runner->stop) || runner->stop.is_cancelled()) {
      log::debug(kTarget, "Idle check loop: shutdown flag set, exiting");
      break;
    }
    // A long generation renews the activity time at each tick, so it is not counted as idle.
    if (active_.load() != 0) {
      update_activity();
    } else {
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - last_activity()).count();
      // Whole seconds, with a negative difference taken as 0. The limit must be exceeded: with a
      // timeout of 300, 300.9 s count as 300 and the runner stays, 301 s stop it.
      const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(idle, 0));
      log::debug(kTarget, "Idle check: {}s since last activity", elapsed);
      if (elapsed > idle_timeout_secs_) {
        log::info(kTarget, "Sidecar idle for {}s (timeout: {}s), shutting down", elapsed, idle_timeout_secs_);
        // Runs on the loop's own thread, which works because stop_runner() cancels the loops
        // without joining them.
        stop_runner(runner);
        ++idle_passes_;
        break;
      }
    }
    ++idle_passes_;
    due = next_tick(clock_, begin, timings_.idle_period);
  }
  log::debug(kTarget, "Idle check loop exited");
}

}  // namespace vl::summary
