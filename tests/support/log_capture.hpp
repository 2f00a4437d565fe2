/*
 * Takes over the log sink and keeps records in memory for a test to check. One mutex guards the
 * list, since records may arrive from other threads while the test reads.
 */
#pragma once
// Collects log records as "target|message" while alive.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace vl::test {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "info") {
    log::set_filter(filter);
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + "|" + std::string(message));
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches whole records only: with "net|up" stored, "up" is not found. lines() takes the mutex
  // itself, so don't hold it here.
  bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::string text() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vl::test
