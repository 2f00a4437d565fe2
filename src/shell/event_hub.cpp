/*
 * Carries events from publishers to stream readers. publish() writes the payload as JSON text,
 * publish_data() builds one frame and pushes it to the matching subscriptions, and readers fetch
 * it with next() or take(). The hub's mutex is taken before a subscription's, never the other way
 * round, and it stays held while push() and close() run the ready callback. A subscription whose
 * push() reports it behind is removed from the hub in the same pass.
 */
#include "shell/event_hub.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "support/log.hpp"

namespace vl::shell {
namespace {

constexpr const char* kTarget = "app_lib::shell::event_hub";

}  // namespace

Subscription::Subscription(std::string window, std::size_t max_frames, std::size_t max_bytes)
    : window_(std::move(window)), max_frames_(max_frames), max_bytes_(max_bytes) {}

Subscription::Wait Subscription::next(std::chrono::milliseconds timeout, std::string& frame) {
  std::unique_lock lock(mutex_);
  if (!wake_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; })) return Wait::timed_out;
  // With the wait satisfied, an empty queue can only mean closed. Frames queued before an orderly
  // close are therefore handed out first.
  if (frames_.empty()) return Wait::closed;
  frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.size();
  return Wait::frame;
}

Subscription::Wait Subscription::take(std::string& frame) {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return closed_ ? Wait::closed : Wait::timed_out;
  frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.size();
  return Wait::frame;
}

void Subscription::on_ready(std::function<void()> ready) {
  std::lock_guard lock(mutex_);
  ready_ = std::move(ready);
}

bool Subscription::push(const std::string& frame) {
  bool behind = false;
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    // A subscription that was closed in the ordinary way reports true, so the hub does not count
    // it as having fallen behind.
    if (closed_) return !behind_;
    // The byte bound applies only to a queue that already holds something. With a 4 MiB bound, a 5
    // MiB frame enters an empty queue, but the next frame is refused if the first is still there.
    if (frames_.size() >= max_frames_ || (!frames_.empty() && bytes_ + frame.size() > max_bytes_)) {
      behind = behind_ = closed_ = true;
      // Clearing the queue makes the reader see the close at once instead of working through an
      // incomplete run of events.
      frames_.clear();
      bytes_ = 0;
    } else {
      frames_.push_back(frame);
      bytes_ += frame.size();
    }
    // Copied under the lock and called after it is released, so the callback may call take(),
    // which locks the same mutex.
    ready = ready_;
  }
  wake_.notify_all();
  if (ready) ready();
  return !behind;
}

void Subscription::close() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready = ready_;
  }
  wake_.notify_all();
  if (ready) ready();
}

Result<std::shared_ptr<Subscription>> EventHub::subscribe(std::string window) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("Shutting down");
  if (subscriptions_.size() >= max_streams_) return fail("Too many event streams");
  auto sub = std::make_shared<Subscription>(std::move(window), kMaxQueued, kMaxQueuedBytes);
  subscriptions_.push_back(sub);
  return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase(subscriptions_, subscription);
}

void EventHub::publish(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  publish_data(window, event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EventHub::publish_data(std::string_view window, std::string_view event, std::string_view data) {
  std::string frame = sse_frame_data(event, data);
  if (frame.empty()) return;
  // Labels are gathered here and logged once the hub's lock is released, so logging does not hold
  // up other publishers.
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscriptions_, [&](const std::shared_ptr<Subscription>& sub) {
      // A subscription of another window is kept without being pushed to; otherwise it stays only
      // if push() accepted the frame.
      if ((!window.empty() && sub->window() != window) || sub->push(frame)) return false;
      dropped.push_back(sub->window());
      return true;
    });
  }
  for (const auto& label : dropped)
    log::warn(kTarget, "The event stream of window {} fell too far behind and was closed; its page will catch up",
              label);
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& sub : subscriptions_) sub->close();
  subscriptions_.clear();
}

std::size_t EventHub::size() {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

std::size_t EventHub::count(std::string_view window) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                                [&](const auto& sub) { return sub->window() == window; }));
}

std::string sse_frame(std::string_view event, const nlohmann::json& payload) {
  // dump() escapes control characters, so the data is one line; invalid UTF-8 is replaced.
  return sse_frame_data(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string sse_frame_data(std::string_view event, std::string_view data) {
  // A line break would end the field early and let the rest be read as a new one. publish_data()
  // sends nothing for the empty result.
  if (event.empty() || event.find_first_of("\r\n") != std::string_view::npos) return {};
  if (data.find_first_of("\r\n") != std::string_view::npos) return {};
  std::string frame;
  // The fixed text takes 16 bytes: 7 for "event: ", 7 for the line break and "data: ", and 2 for
  // the closing blank line.
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return frame;
}

}  // namespace vl::shell
