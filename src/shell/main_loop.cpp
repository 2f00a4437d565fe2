/*
 * Runs closures from other threads on the thread that called run() and turns termination signals
 * into an ordinary quit. A signal goes from the handler through a pipe to the watcher's thread,
 * which calls quit(); the loop then empties its queue and returns. The handler finds the pipe
 * through one global, so only the watcher created last hears signals.
 */
#include "shell/main_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/log.hpp"

namespace vl::shell {
namespace {

// A signal handler reaches nothing but globals: the write end of the running loop's pipe.
std::atomic<int> signal_pipe{-1};

void on_termination_signal(int signal) {
  // The handler may interrupt code that is about to read errno, which write() can change.
  int saved = errno;
  int fd = signal_pipe.load();
  unsigned char byte = static_cast<unsigned char>(signal);
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  errno = saved;
}

void install_handler() {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

HeadlessLoop::HeadlessLoop() = default;
HeadlessLoop::~HeadlessLoop() = default;

void HeadlessLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void HeadlessLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: quit(3) followed by a signal's quit(0) still returns 3.
    if (!quit_code_) quit_code_ = code;
  }
  wake_.notify_one();
}

int HeadlessLoop::run() {
  SignalWatcher watcher([this](int) { quit(0); });
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || quit_code_.has_value(); });
      // The quit code counts only once the queue is empty, so closures posted by the last ones run
      // too. ended_ is set under the same lock, so a post() is either run or dropped, never left
      // queued.
      if (queue_.empty()) {
        ended_ = true;
        return *quit_code_;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without the lock, because a closure may itself call post() or quit().
    fn();
  }
}

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal) {
  // Non-blocking, so a full pipe cannot stall the handler.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::error("app_lib", "Cannot watch for termination signals");
    return;
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  signal_pipe = pipe_[1];
  install_handler();
  thread_ = std::thread([this, on_signal = std::move(on_signal)] {
    for (;;) {
      pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      unsigned char signal = 0;
      if (::read(pipe_[0], &signal, 1) == 1) {
        log::info("app_lib", "Received signal {}; exiting", static_cast<int>(signal));
        on_signal(signal);
        return;
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // Cleared before the descriptors are closed, since the handler stays installed and their numbers
  // can be reused.
  signal_pipe = -1;
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {pipe_[0], pipe_[1], stop_})
    if (fd >= 0) ::close(fd);
}

}  // namespace vl::shell
