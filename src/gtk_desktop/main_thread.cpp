/*
 * Carries work from other threads to the GTK main loop as heap-allocated functions in idle
 * callbacks, with a promise bringing a status back to a caller that waits.
 */
#include "gtk_desktop/main_thread.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

namespace vl::shell {
namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  // Removing the source keeps the loop from calling the deleted function again.
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

Status on_main_thread(std::function<Status()> fn, const std::atomic<bool>* closing) {
  // Waiting here would block the very loop that has to run `fn`.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  constexpr const char* kClosing = "The window is closing";
  if (closing && closing->load()) return fail(kClosing);
  // Shared because the wait can give up first: `fn` still runs later and needs a live promise, so
  // its captures must outlive this call.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  post_to_main([fn = std::move(fn), done] { done->set_value(fn()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (closing && closing->load()) return fail(kClosing);
    if (std::chrono::steady_clock::now() >= deadline) return fail("The window loop did not answer");
  }
  return result.get();
}

}  // namespace vl::shell
