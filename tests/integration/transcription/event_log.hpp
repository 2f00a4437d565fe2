/*
 * Collects named app events with their payloads in one list that a test can read while another
 * thread is still emitting: listeners append under the mutex and readers work on a copy.
 */
#pragma once
// Every event of the transcription path as the shell's back-end listeners receive it, in order.
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace vl::test {

class EventLog {
 public:
  // The listeners keep this object's address and are not removed here, so the log has to outlive
  // the last event the app emits.
  explicit EventLog(shell::App& app) {
    for (const char* name : {"speech-detected", "transcript-update", "transcription-warning", "transcription-progress",
                             "transcription-error", "transcription-queue-complete", "transcript-chunk-loss-detected",
                             "transcription-unavailable"})
      app.listen(name, [this, name](const nlohmann::json& payload) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, payload);
      });
  }

  std::vector<std::pair<std::string, nlohmann::json>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::json> of(const std::string& name) const {
    std::vector<nlohmann::json> out;
    // all() returns a copy and lets the lock go, so the filtering holds up no listener.
    for (const auto& [n, p] : all())
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.first);
    return out;
  }
  // Blocks (real time, at most 20 s) until `count` events of that name arrived.
  bool wait_for(const std::string& name, std::size_t count) const {
    // 2000 polls of 10 ms make the 20 s; more events than asked for also satisfy the wait.
    for (int i = 0; i < 2000; ++i) {
      if (of(name).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace vl::test
