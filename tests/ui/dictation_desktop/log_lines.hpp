/*
 * Registers itself as the log sink at debug level and keeps the text of each message, without its
 * level, for tests to search by whole line or print; the mutex covers messages logged from other
 * threads.
 */
#pragma once
// The program's log messages while alive, for tests that look for one.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace vl::test {

class DictationLogLines {
 public:
  DictationLogLines() {
    log::set_filter("debug");
    log::set_sink([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  // The sink captured this, so it is replaced before the members it writes to are destroyed.
  ~DictationLogLines() { log::set_sink(nullptr); }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vl::test
