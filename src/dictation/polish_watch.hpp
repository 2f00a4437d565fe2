#pragma once
// The race of a model call against its time limit and a cancelled dictation, shared by the AI
// clean-up and the voice edit. The call runs on the caller's thread; a watcher thread of the
// call's own looks at the cancel generation at once and then every 100 ms of the clock, and
// cancels the call's token when the limit passes or the generation moves. The watcher is joined
// before the race returns.
#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"

namespace vl::dictation {

inline constexpr std::chrono::milliseconds kCancelWatchInterval{100};

enum class WatchEnd {
  finished,   // the call ended first: its own result counts
  timed_out,  // the limit passed first: the call's result is dropped
  cancelled,  // the generation moved first: the call's result is dropped
};

// Runs `call` and answers which side won. `token` is cancelled whenever the watcher wins (and
// left alone otherwise), so a call that observes it ends early. Blocks until `call` returns.
WatchEnd race_limit_and_cancel(rt::Clock& clock, const std::atomic<std::uint64_t>& generation,
                               std::uint64_t remembered, rt::Clock::Duration limit, const rt::CancelToken& token,
                               const std::function<void()>& call);

}  // namespace vl::dictation
