#pragma once
// Reads the main window's event stream of a running program on a thread of its own and collects
// its "event: name / data: json" frames.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/bridge/running_app.hpp"

namespace vl::test {

class EventStream {
 public:
  using Event = std::pair<std::string, nlohmann::json>;

  explicit EventStream(const RunningApp& app) : client_(app.client()) {
    client_.set_read_timeout(120, 0);
    reader_ = std::thread([this, headers = app.headers()] {
      client_.Get("/events?window=main", headers, [this](const char* data, size_t n) {
        std::lock_guard lock(mutex_);
        connected_ = true;
        buffer_.append(data, n);
        for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
          const std::string frame = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (frame.rfind("event: ", 0) != 0) continue;
          const auto nl = frame.find('\n');
          events_.emplace_back(frame.substr(7, nl - 7), nlohmann::json::parse(frame.substr(nl + 7)));
        }
        changed_.notify_all();
        return !stop_;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return connected_ || ended_; });
  }

  // Ends the stream (its socket is shut down) and waits for the reader.
  ~EventStream() {
    stop_ = true;
    client_.stop();
    reader_.join();
  }

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The events whose names start with `prefix` seen since the last call, after waiting (at most
  // a minute) until one named `last` arrived.
  std::vector<Event> until(const std::string& last, const std::string& prefix = "") {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return ended_ || std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.first == last; });
    });
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.first.rfind(prefix, 0) == 0) out.push_back(std::move(e));
    events_.clear();
    return out;
  }

 private:
  httplib::Client client_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  bool connected_ = false;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::vector<Event> events_;
};

}  // namespace vl::test
