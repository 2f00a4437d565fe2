#pragma once
// Reaching the GTK main thread from other threads.
#include <functional>

#include "support/result.hpp"

namespace vl::shell {

// Queues `fn` to run once on the main loop.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result; at once when called there.
Status on_main_thread(std::function<Status()> fn);

}  // namespace vl::shell
