#pragma once
// Helpers for tests against a FakeServer standing in for the local back end.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>
#include <utility>

#include "fakes/fake_server.hpp"
#include "local_backend/local_backend_client.hpp"
#include "support/log.hpp"

namespace vl::test {

// A profile as the back end answers it, with the optional fields left out.
inline const std::string kSparseProfile =
    R"({"id":"u-1","email":"ada@example.org","created_at":"2025-01-02T03:04:05Z","updated_at":"yesterday"})";

// A client pointed at `fake`, with time limits short enough for a stalled fake.
inline local_backend::LocalBackendOptions options_for(const FakeServer& fake,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  local_backend::LocalBackendOptions options;
  options.base_url = fake.url();
  options.timeout = timeout;
  return options;
}

// Collects the back-end client's log records as "level|message" at the given filter while alive.
class BackendLog {
 public:
  explicit BackendLog(const char* filter = "info") {
    log::set_filter(filter);
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      if (target.rfind("app_lib::api", 0) != 0) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(level)) + "|" + std::string(message));
    });
  }
  ~BackendLog() {
    log::set_sink(nullptr);
    log::set_filter("info");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vl::test
