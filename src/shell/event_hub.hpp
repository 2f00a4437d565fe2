#pragma once
// Fan-out of back-end events to the open event streams, one subscription per stream. Each
// subscription queues its own frames, so a slow stream never holds up an emitter; one that falls
// too far behind is ended (its reader connects again and catches up from the current state)
// rather than left to lose frames unseen or to grow without bound. Thread-safe.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::shell {

class EventHub;

class Subscription {
 public:
  const std::string& window() const { return window_; }

  enum class Wait { frame, timed_out, closed };
  // Waits up to `timeout` for the next Server-Sent-Events frame ("event: <name>\ndata: <json>\n\n").
  // Wait::closed once the hub closed and the queue is drained, or at once when the stream fell
  // behind (its queued frames are dropped).
  Wait next(std::chrono::milliseconds timeout, std::string& frame);
  // The same without waiting: Wait::timed_out when nothing is queued yet.
  Wait take(std::string& frame);
  // Called on the publishing thread, outside the subscription's lock, whenever a frame is queued
  // or the subscription closes; it must not block nor call into the hub. Set it before the
  // stream reads, once.
  void on_ready(std::function<void()> ready);

  Subscription(std::string window, std::size_t max_frames, std::size_t max_bytes);

 private:
  friend class EventHub;
  // False when the frame would take the queue past its bounds: the stream is then behind and ends.
  bool push(const std::string& frame);
  void close();

  std::string window_;
  std::size_t max_frames_;
  std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> frames_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool behind_ = false;
  std::function<void()> ready_;
};

class EventHub {
 public:
  // A stream whose unsent frames would pass either bound is ended (a lone frame may be larger).
  static constexpr std::size_t kMaxQueued = 1024;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;

  // At most `max_streams` subscriptions at once.
  explicit EventHub(std::size_t max_streams = 64) : max_streams_(max_streams) {}

  // The new stream; "Shutting down" once the hub is closed, "Too many event streams" at the limit.
  Result<std::shared_ptr<Subscription>> subscribe(std::string window);
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);

  // `window` empty: every subscription; else only those of that window label.
  void publish(std::string_view window, std::string_view event, const nlohmann::json& payload);
  // The same with the payload already written as one line of JSON text.
  void publish_data(std::string_view window, std::string_view event, std::string_view data);

  // Ends every stream (each sees Wait::closed once its queue is drained) and refuses new ones.
  void close();

  std::size_t size();
  // The open streams of one window label: whether a page of that window listens.
  std::size_t count(std::string_view window);

 private:
  std::size_t max_streams_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  bool closed_ = false;
};

// One Server-Sent-Events frame. A name with a line break could forge fields, so it is refused
// (empty result); the JSON text never holds a raw line break.
std::string sse_frame(std::string_view event, const nlohmann::json& payload);
// The frame for a payload already written as one line of JSON text.
std::string sse_frame_data(std::string_view event, std::string_view data);

}  // namespace vl::shell
