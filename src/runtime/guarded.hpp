#pragma once
// Runs a callback so that nothing it throws leaves the thread that runs it.
#include <functional>
#include <string_view>

namespace vl::rt {

// Calls `callback`; an exception is logged as "<what> failed: <reason>" and swallowed.
void run_guarded(const std::function<void()>& callback, std::string_view what);

}  // namespace vl::rt
