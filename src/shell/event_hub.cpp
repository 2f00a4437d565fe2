#include "shell/event_hub.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vl::shell {

Subscription::Subscription(std::string window, std::size_t max_queued)
    : window_(std::move(window)), max_queued_(max_queued) {}

Subscription::Wait Subscription::next(std::chrono::milliseconds timeout, std::string& frame) {
  std::unique_lock lock(mutex_);
  if (!wake_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; })) return Wait::timed_out;
  if (frames_.empty()) return Wait::closed;
  frame = std::move(frames_.front());
  frames_.pop_front();
  return Wait::frame;
}

void Subscription::push(const std::string& frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (frames_.size() >= max_queued_) frames_.pop_front();
    frames_.push_back(frame);
  }
  wake_.notify_one();
}

void Subscription::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

std::shared_ptr<Subscription> EventHub::subscribe(std::string window) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto sub = std::make_shared<Subscription>(std::move(window), kMaxQueued);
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
  std::lock_guard lock(mutex_);
  for (const auto& sub : subscriptions_)
    if (window.empty() || sub->window() == window) sub->push(frame);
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

std::string sse_frame(std::string_view event, const nlohmann::json& payload) {
  // dump() escapes control characters, so the data is one line; invalid UTF-8 is replaced.
  return sse_frame_data(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string sse_frame_data(std::string_view event, std::string_view data) {
  if (event.empty() || event.find_first_of("\r\n") != std::string_view::npos) return {};
  if (data.find_first_of("\r\n") != std::string_view::npos) return {};
  std::string frame;
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return frame;
}

}  // namespace vl::shell
