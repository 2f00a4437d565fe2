#pragma once
// One client connection to the sound server with its own threaded main loop. Used only inside
// this folder; other modules reach the server through AudioHost.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "support/result.hpp"

namespace vl::audio {

class PulseConnection {
 public:
  // What an operation's callback fills and finishes; `out` is the caller's result object.
  struct Done {
    PulseConnection* owner = nullptr;
    void* out = nullptr;
    bool finished = false;
    bool failed = false;
    void finish(bool failure) {
      finished = true;
      failed = failure;
      owner->signal();
    }
  };

  // Connects without spawning a server; fails with the server's error text.
  static Result<std::unique_ptr<PulseConnection>> open(const char* client_name);
  // Disconnects and joins the loop thread.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Starts an operation with the loop locked (start returns the pa_operation, null on failure)
  // and waits until its callback calls Done::finish or the connection fails.
  template <typename Start>
  Status run(Start start, void* out = nullptr) {
    lock();
    Done done;
    done.owner = this;
    done.out = out;
    pa_operation* op = start(context_, &done);
    if (!op) {
      auto text = error_text();
      unlock();
      return fail(text);
    }
    while (!done.finished && pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
      wait();
    pa_operation_unref(op);
    bool failed = done.failed || !done.finished;
    auto text = failed ? error_text() : std::string();
    unlock();
    if (failed) return fail(text);
    return ok();
  }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() { return context_; }
  // The context's last error in words.
  std::string error_text();

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace vl::audio
