#pragma once
// Turns a bridge call into a dispatcher call and its answer into the wire form: 200 with the JSON
// result, 422 with the error text as a JSON string, 400 when the body is not JSON. A binary
// result goes out as an array of byte numbers, written in parts.
#include "app/dispatcher.hpp"
#include "runtime/cancel_token.hpp"
#include "shell/bridge.hpp"

namespace vl::app {

// Blocks the calling bridge thread until the command has answered, or until `closing` is
// cancelled: the call then answers shell::kProgramClosing at once, and the command's own answer,
// when it comes, is dropped. Once `closing` is cancelled no command is started.
shell::BridgeReply answer_bridge_call(const Dispatcher& dispatcher, const shell::BridgeCall& call,
                                      const rt::CancelToken& closing = rt::CancelToken());

}  // namespace vl::app
