#pragma once
// The command bridge between the interface pages and the back end: an HTTP server on 127.0.0.1
// at a free port. Requests are read without a thread of their own (one network thread serves
// every connection); each head is checked before its body is read, and the commands run on
// worker threads.
//   POST /invoke/<command>  (Authorization: Bearer <token>, Origin, X-Window-Label; body: JSON
//                           arguments) -> 200 JSON result, 422 JSON error text, 401/403 refusals
//   GET  /events?window=<label>  -> text/event-stream of the events for that window
//   GET  /events/ws?window=<label> -> the same frames over a WebSocket, one text message holding
//                                one or more frames; the page's first message is the token
//   GET  /media?path=<file>&sig=<media_signature(token, file)>
//                                -> the bytes of a recording a page plays, ranges answered,
//                                   when the media check allows the file
//   anything else                -> the stored interface assets, without the token
// The token is new on every launch and is never logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/event_hub.hpp"
#include "shell/plugin_host.hpp"
#include "support/result.hpp"

namespace vl::shell {

struct BridgeCall {
  std::string command;
  std::string body;    // the JSON arguments as sent (may be empty)
  std::string window;  // the calling window's label ("main" when the header is absent)
  // What the arguments may hold once parsed (json::parse_strict's element bound).
  std::size_t max_elements = SIZE_MAX;
};

// What one command's arguments may cost: the body's bytes, refused with 413 before any of it is
// read when its length says more, and the elements its JSON may hold, counted as the body
// arrives and refused with 413 once they are more.
struct ArgumentLimits {
  std::size_t body_bytes = std::size_t{1} << 30;
  std::size_t elements = SIZE_MAX;
};
using ArgumentLimitsFor = std::function<ArgumentLimits(std::string_view command)>;

struct BridgeReply {
  int status = 200;
  std::string body;  // JSON text
  // When set, the body is produced in parts: each call appends the next chunk to `out` and
  // returns false once nothing is left. For answers too large to build as one text.
  std::function<bool(std::string& out)> stream;
};

// What a call is answered (422) that the program, on its way out, no longer runs or waits for.
inline constexpr const char* kProgramClosing = "The program is closing";
// What a call is answered (503) while the calls in flight hold what the bridge allows them.
inline constexpr const char* kBridgeBusy = "The program is busy with other large requests; try again in a moment";

// Runs on a bridge worker thread and may block until the command has answered.
using CallHandler = std::function<BridgeReply(const BridgeCall&)>;

// The answer to arguments json::parse_strict refused with `parse_error`: 413 "The arguments hold
// more than <max_elements> values" past the element bound, else 400 "The arguments are not
// valid JSON: <parse_error>".
BridgeReply unreadable_arguments(const std::string& parse_error, std::size_t max_elements);

// Answers a plugin command (its name "plugin:<plugin>|<command>") as the bridge does: refused
// unless the calling window is granted it, "Command <name> not found" unless `plugins` answers
// it, the arguments read with the command route's rules (nesting limit included) before any
// plugin sees them.
BridgeReply answer_plugin_call(const PluginHost* plugins, const BridgeCall& call);

// Whether a page may read the file a media request names: the absolute file to serve, or why
// not. Runs on a bridge thread.
using MediaCheck = std::function<Result<std::filesystem::path>(const std::filesystem::path&)>;
// Opens the file a media request names (beneath its root, not through a link), as a descriptor
// for reading; instead of opening the checked path. Runs on a bridge thread.
using MediaOpen = std::function<Result<int>(const std::filesystem::path&)>;

struct BridgeOptions {
  std::chrono::milliseconds heartbeat{15000};  // comment line on an idle event stream
  // Calls in flight at once (each on a worker thread); the event streams may number half of it.
  std::size_t max_threads = 64;
  std::size_t max_body_bytes = std::size_t{1} << 30;
  // The limits of each command's arguments, within max_body_bytes; unset: max_body_bytes alone.
  ArgumentLimitsFor argument_limits = {};
  // What the calls in flight may hold together: their bodies as they arrive, then those and the
  // values they parse to. A call past it is refused with 503 while others hold their share; one
  // alone always gets what its own limits allow.
  std::size_t arguments_budget = std::size_t{256} << 20;
  // Tried first, so that the pages keep their origin, and with it their stored choices, from one
  // launch to the next; any free port when it is taken.
  int preferred_port = 0;
  // From a connection's opening, or its last answer, to the end of the next request's head.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{60000};
  // A reader that takes no bytes for this long is dropped.
  std::chrono::milliseconds write_timeout{30000};
  // Open connections; past it the one that waited longest for a head is closed. 0: from the
  // process's descriptor limit.
  std::size_t max_connections = 0;
};

class Bridge {
 public:
  explicit Bridge(CallHandler handler, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Serves GET /media for the files `check` allows (without it every media request is refused).
  // Call before start().
  void serve_media(MediaCheck check, MediaOpen open = {}) {
    media_check_ = std::move(check);
    media_open_ = std::move(open);
  }
  // Answers the granted plugin commands that `plugins` (which outlives the bridge) registered;
  // the others answer "Command <name> not found". Call before start().
  void serve_plugins(const PluginHost* plugins) { plugins_ = plugins; }

  // Binds 127.0.0.1 on the preferred port or else a free one, and serves from threads of its own.
  // Raises the process's soft limit of open descriptors to its hard limit: idle connections are
  // cheap, and the usual 1024 is not many.
  Status start();
  // Ends every event stream, stops serving, joins the threads and removes the bridge file.
  // Idempotent.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // "http://127.0.0.1:<port>/index.html#token=<token>": the token travels in the fragment only.
  std::string start_url() const;

  // Where the interface's events go out; install it with App::set_event_sink.
  EventHub& events() { return events_; }

  // Writes {"port", "token", "url"} to `folder`/bridge.json with mode 0600 (through a temporary
  // file and a rename) and returns the file's path; stop() removes it.
  Result<std::filesystem::path> write_bridge_file(const std::filesystem::path& folder);

 private:
  struct Server;

  CallHandler handler_;
  MediaCheck media_check_;
  MediaOpen media_open_;
  const PluginHost* plugins_ = nullptr;
  BridgeOptions options_;
  std::string token_;
  int port_ = 0;
  EventHub events_;
  std::unique_ptr<Server> server_;
  std::filesystem::path bridge_file_;
};

}  // namespace vl::shell
