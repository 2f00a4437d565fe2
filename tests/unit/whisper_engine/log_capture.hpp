/*
 * Installs a log sink that stores each message text under a mutex, so threads may log while a test
 * reads. Searches and counts run on a copy from lines(), never holding the lock while they scan.
 * The sink points back at the object, which must stay in place.
 */
#pragma once
// Collects log records for assertions; restores the console output when it goes.
#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace vl::test {

class LogCapture {
 public:
  LogCapture() {
    log::set_filter("debug");
    log::set_sink([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while the list still exists.
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    // Counts matching records; a text that occurs twice in one message adds one.
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vl::test
