/*
 * Opens and closes a libpulse context that runs on its own loop thread. The opener sleeps on the
 * loop's condition, and the state callback wakes it at each change until the context is ready or
 * has failed.
 */
#include "audio_pulse/pulse_connection.hpp"

namespace vl::audio {

Result<std::unique_ptr<PulseConnection>> PulseConnection::open(const char* client_name) {
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return fail("Failed to create the audio main loop");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
  if (!c->context_) return fail("Failed to create the audio server context");
  // Set before connecting, so that no state change passes without a wake-up.
  pa_context_set_state_callback(
      c->context_, [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }, c.get());
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail("Failed to connect to the audio server: " + c->error_text());
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("Failed to start the audio main loop");
  c->lock();
  for (;;) {
    auto state = pa_context_get_state(c->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      auto text = c->error_text();
      // Released before returning, because destroying c stops the loop, which must not be done
      // with the lock held.
      c->unlock();
      return fail("Failed to connect to the audio server: " + text);
    }
    c->wait();
  }
  c->unlock();
  return c;
}

PulseConnection::~PulseConnection() {
  // Stopping joins the thread, so the context can be torn down without the lock. Either pointer
  // may be null after a failed open.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

std::string PulseConnection::error_text() { return pa_strerror(pa_context_errno(context_)); }

}  // namespace vl::audio
