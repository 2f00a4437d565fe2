#pragma once
// Turns a bridge call into a dispatcher call and its answer into the wire form: 200 with the JSON
// result, 422 with the error text as a JSON string, 400 when the body is not JSON, 413 when it
// holds more than its command takes. An answer given in parts is written out as its parts come;
// a binary result goes out as an array of byte numbers, written in parts.
#include <string_view>

#include "app/dispatcher.hpp"
#include "runtime/cancel_token.hpp"
#include "shell/bridge.hpp"

namespace vl::app {

// What each command's arguments may cost. Most take a few short values: 4 MiB and 256 Ki
// elements. Those that carry a meeting's text (transcripts, notes, summaries, a question with its
// history, a stored page value) take 64 MiB and 4 Mi elements; those that carry bytes or audio
// samples as numbers 64 MiB and 16 Mi elements.
shell::ArgumentLimits argument_limits(std::string_view command);

// Blocks the calling bridge thread until the command has answered, or until `closing` is
// cancelled: the call then answers shell::kProgramClosing at once, and the command's own answer,
// when it comes, is dropped. Once `closing` is cancelled no command is started.
shell::BridgeReply answer_bridge_call(const Dispatcher& dispatcher, const shell::BridgeCall& call,
                                      const rt::CancelToken& closing = rt::CancelToken());

}  // namespace vl::app
