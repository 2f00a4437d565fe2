#pragma once
// Collects the log messages written while it lives (filter "debug"), for tests of log texts.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace vl::test {

class LogLines {
 public:
  LogLines() {
    log::set_filter("debug");
    log::set_sink([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(message);
    });
  }
  ~LogLines() {
    log::set_sink({});
    log::set_filter("warn");
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The messages that contain `part`, in order.
  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& m : messages_)
      if (m.find(part) != std::string::npos) found.push_back(m);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace vl::test
