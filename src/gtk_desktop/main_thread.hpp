#pragma once
// Reaching the GTK main thread from other threads.
#include <atomic>
#include <functional>

#include "support/result.hpp"

namespace vl::shell {

// Queues `fn` to run once on the main loop.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result; at once when called there. The wait
// ends with "The window is closing" as soon as `closing` is set (the exit holds the main thread
// while it waits for the threads that ask), and with "The window loop did not answer" after 10 s.
Status on_main_thread(std::function<Status()> fn, const std::atomic<bool>* closing = nullptr);

}  // namespace vl::shell
