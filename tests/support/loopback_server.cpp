/*
 * Runs an HTTP server on its own thread and shuts it down without waiting out stalled handlers.
 * start() binds, launches the accept loop and waits until it runs. stop() raises a flag that wakes
 * handlers sleeping in pause(), then ends the loop and joins the thread.
 */
#include "support/loopback_server.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace vl::test {

struct LoopbackServer::Stopping {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool flag = false;
};

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), stopping_(std::make_unique<Stopping>()) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server could not bind a port");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // stop() only takes effect once the accept loop runs, so wait for it.
  while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*ended) throw std::runtime_error("loopback server stopped while starting");
}

void LoopbackServer::stop() {
  {
    // Set under the lock, so a pause() between its check and its sleep cannot miss the wake-up,
    // and before the join, which waits for handlers.
    std::lock_guard lock(stopping_->mutex);
    stopping_->flag = true;
  }
  stopping_->changed.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool LoopbackServer::pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(stopping_->mutex);
  // wait_for returns the flag, which is still false after the full time, so pause() then gives
  // true.
  return !stopping_->changed.wait_for(lock, d, [this] { return stopping_->flag; });
}

bool LoopbackServer::stopping() const {
  std::lock_guard lock(stopping_->mutex);
  return stopping_->flag;
}

}  // namespace vl::test
