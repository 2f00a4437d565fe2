/*
 * Turns an exception from a callback into a log line, so its caller carries on.
 */
#include "runtime/guarded.hpp"

#include <exception>

#include "support/log.hpp"

namespace vl::rt {

void run_guarded(const std::function<void()>& callback, std::string_view what) {
  try {
    // An empty `callback` throws std::bad_function_call, logged below.
    callback();
  } catch (const std::exception& e) {
    log::error("app_lib::runtime", "{} failed: {}", what, e.what());
  } catch (...) {
    log::error("app_lib::runtime", "{} failed with an unknown error", what);
  }
}

}  // namespace vl::rt
