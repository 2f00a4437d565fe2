#pragma once
// Reads a window's event stream (the main window's unless named) of a running program on a thread of its own and collects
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

  explicit EventStream(const RunningApp& app, std::string window = "main") : client_(app.client()) {
    client_.set_read_timeout(120, 0);
    reader_ = std::thread([this, headers = app.headers(), window] {
      client_.Get("/events?window=" + window, headers, [this](const char* data, size_t n) {
        std::lock_guard lock(mutex_);
        connected_ = true;
        buffer_.append(data, n);
        for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
          const std::string frame = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (frame.rfind("event: ", 0) != 0) continue;
          const auto nl = frame.find('\n');
          events_.emplace_back(frame.substr(7, nl - 7), nlohmann::json::parse(frame.substr(nl + 7)));
          arrivals_.push_back(std::chrono::steady_clock::now());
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
  // `limit`) until one named `last` arrived.
  std::vector<Event> until(const std::string& last, const std::string& prefix = "",
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      return ended_ || std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.first == last; });
    });
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.first.rfind(prefix, 0) == 0) out.push_back(std::move(e));
    events_.clear();
    arrivals_.clear();
    return out;
  }

  // When each event named `name` still held for the next until() arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> arrival_times(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].first == name) out.push_back(arrivals_[i]);
    return out;
  }

  // Waits until no event named `name` has arrived for `quiet` (at most `limit` in all); the
  // events stay for the next until().
  void settle(const std::string& name, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (auto seen = count_locked(name); std::chrono::steady_clock::now() < deadline;) {
      changed_.wait_for(lock, quiet, [&] { return ended_ || count_locked(name) != seen; });
      const auto now_seen = count_locked(name);
      if (ended_ || now_seen == seen) return;
      seen = now_seen;
    }
  }

 private:
  httplib::Client client_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  std::size_t count_locked(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.first == name; }));
  }

  bool connected_ = false;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::vector<Event> events_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace vl::test
