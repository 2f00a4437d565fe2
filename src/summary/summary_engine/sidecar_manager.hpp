#pragma once
// The one owner of the model runner process: starts it for a model file, runs one request
// exchange at a time with it, pings it, stops it when idle, on request and when destroyed.
// Every member is safe from any thread. Waits, periods and time-outs go through the Clock given at
// construction (process exit waits are real time).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::summary {

// Error kind (Error::code) of an exchange the caller abandoned through its token.
inline constexpr int kExchangeCancelled = 1;

// The text a read gives when the runner's output ends.
inline constexpr std::string_view kRunnerCrashed =
    "Summary generation process crashed unexpectedly. This can happen if the model file is corrupted or the "
    "system ran out of memory. Try: 1) Delete and re-download the model, or 2) Use a smaller model (e.g., "
    "Gemma 1B).";

struct SidecarTimings {
  rt::Clock::Duration health_period = std::chrono::seconds(30);
  rt::Clock::Duration ping_timeout = std::chrono::seconds(5);
  // A runner that has not answered anything yet is still starting (a large model loading): its
  // first ping may take this long before the ping limit applies.
  rt::Clock::Duration startup_timeout = std::chrono::seconds(180);
  rt::Clock::Duration idle_period = std::chrono::seconds(60);
  std::chrono::milliseconds exit_wait{3000};  // real time: the process's own exit
  rt::Clock::Duration graceful_poll = std::chrono::milliseconds(500);
  rt::Clock::Duration graceful_limit = std::chrono::seconds(600);
};

class SidecarManager {
 public:
  // Starts nothing. `idle_timeout_secs` goes to the runner as LLAMA_IDLE_TIMEOUT and bounds idleness.
  SidecarManager(std::filesystem::path helper_path, std::uint64_t idle_timeout_secs,
                 rt::Clock& clock = rt::default_clock(), SidecarTimings timings = {});
  // Stops the runner and joins the loops.
  ~SidecarManager();
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  // Reuses a healthy runner started for `model_path`; otherwise stops whatever runs and starts a
  // new runner, with a health loop and an idle loop of its own. Starts are serialised, so two
  // callers never both spawn. Fails with "Failed to spawn llama-helper at \"...\"".
  Status start(const std::filesystem::path& model_path);

  // One exchange: writes `request` and a line feed, then waits at most `timeout` (from the end of
  // the write) for the reply line, trimmed. Exchanges are taken one at a time, in arrival order,
  // from the write to the read of their reply, and a reply is only ever read from the runner the
  // request went to. An exchange that gives up (time-out, or `cancel` set while waiting) stops that
  // runner before the next exchange may begin, so its late reply can reach nobody. Errors: "Sidecar
  // not running", "Failed to write request to stdin", "Failed to write newline", "Request timed out
  // after 900s", kRunnerCrashed (the runner is then marked unhealthy), "Failed to read response from
  // stdout", and kind kExchangeCancelled "Generation cancelled by user".
  Result<std::string> send_request(const std::string& request, rt::Clock::Duration timeout,
                                   const rt::CancelToken* cancel = nullptr);

  // One ping exchange, unless an exchange is under way (then nothing is sent and it succeeds).
  // A ping left without an answer stops the runner (its late pong would otherwise be read as the
  // next reply). Until the runner has answered once, the wait is the start-up limit.
  Status health_check();

  // Stops the runner: the shutdown line when it is healthy, its input closed, up to 3 s for it to
  // exit, then a kill. Idempotent; the manager can start a new runner afterwards.
  void shutdown();
  // Waits (at most 600 s, polling every 500 ms, ending early when `abort` is set) until no exchange
  // is in flight, then shutdown().
  void graceful_shutdown(const rt::CancelToken* abort = nullptr);
  void update_activity();

  const std::filesystem::path& helper_path() const { return helper_path_; }
  std::uint64_t idle_timeout_secs() const { return idle_timeout_secs_; }
  bool is_healthy() const;
  std::uint64_t active_requests() const { return active_.load(); }
  std::optional<std::filesystem::path> current_model() const;
  // The running runner's process id; -1 when none.
  int runner_pid() const;
  rt::Clock::TimePoint last_activity() const;
  // Runner processes started so far, and the passes the loops have completed (tests wait on them
  // before they move a virtual clock on).
  std::uint64_t starts() const { return starts_.load(); }
  std::uint64_t health_passes() const { return health_passes_.load(); }
  std::uint64_t idle_passes() const { return idle_passes_.load(); }

 private:
  struct Runner;
  class Gate;

  std::shared_ptr<Runner> current() const;
  // Stops `runner` when it is still the current one (any runner when null).
  void stop_runner(const std::shared_ptr<Runner>& only);
  Status ping(const std::shared_ptr<Runner>& runner);
  void health_loop(const std::shared_ptr<Runner>& runner);
  void idle_loop(const std::shared_ptr<Runner>& runner);

  const std::filesystem::path helper_path_;
  const std::uint64_t idle_timeout_secs_;
  rt::Clock& clock_;
  const SidecarTimings timings_;

  std::mutex start_mutex_;
  std::unique_ptr<Gate> gate_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<Runner> runner_;
  rt::Clock::TimePoint last_activity_;
  std::atomic<std::uint64_t> active_{0};
  std::atomic<std::uint64_t> starts_{0};
  std::atomic<std::uint64_t> health_passes_{0};
  std::atomic<std::uint64_t> idle_passes_{0};
  rt::ThreadGroup loops_;
};

// A manager for the runner the environment's lookup finds, with its idle time-out; fails with the
// lookup's text.
Result<std::shared_ptr<SidecarManager>> make_sidecar_manager(rt::Clock& clock, SidecarTimings timings = {});

}  // namespace vl::summary
