#pragma once
// The main thread's event loop. The toolkit's loop (GTK) owns it when a display is present; the
// headless loop otherwise. Other threads reach the main thread only by posting closures.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vl::shell {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `fn` to run on the main thread; safe from any thread. Closures posted after the loop
  // has ended are dropped.
  virtual void post(std::function<void()> fn) = 0;
  // Ends run() with `code` once the closures already queued have run; safe from any thread.
  virtual void quit(int code) = 0;
  // Runs the loop on the calling thread until quit(); returns the quit code.
  virtual int run() = 0;
};

// Runs posted closures and ends on quit(), SIGINT or SIGTERM.
class HeadlessLoop : public MainLoop {
 public:
  HeadlessLoop();
  ~HeadlessLoop() override;
  void post(std::function<void()> fn) override;
  void quit(int code) override;
  int run() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> quit_code_;
  bool ended_ = false;
};

// Turns SIGINT and SIGTERM into a call of `on_signal` (once, with the signal number) on a thread
// of its own. Libraries start threads before main() that could take a signal whatever this
// process blocks, so the signals get a handler that only writes to a pipe. After destruction the
// two signals are ignored, so that a second one cannot cut the exit clean-up short.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace vl::shell
