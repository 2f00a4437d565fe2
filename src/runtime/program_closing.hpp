#pragma once
// The program's exit as a state registered with the App: its token is cancelled once, as the
// exit begins. Peer calls made for a command whose owner has no cancel of its own watch it, so
// that the exit does not wait out their time-outs.
#include <functional>

#include "runtime/cancel_token.hpp"

namespace vl::rt {

struct ProgramClosing {
  CancelToken token;

  // True once the exit has begun; for http::Request::cancelled and the like.
  std::function<bool()> check() const {
    return [token = token] { return token.is_cancelled(); };
  }
};

}  // namespace vl::rt
