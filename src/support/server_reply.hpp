#pragma once
// Reading what an HTTP peer said when it refused a request, and joining an endpoint that may
// already carry the operation's path. Pure; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace vl::http {

// The peer's own message in an error body, trimmed: {"error": {"message": text}},
// {"error": text}, {"message": text} or {"detail": text}; a short plain-text body (one line, no
// markup, at most 300 characters) as it stands. None for anything else (an HTML page, a JSON
// document without one of those members, an empty body).
std::optional<std::string> server_message(std::string_view body);

// "501 Not Implemented: The current model does not support audio input." from the status and the
// peer's message; the status text alone when the body holds none.
std::string refusal_text(int status, std::string_view body);

// The endpoint with every trailing "/" removed, then `path` ("/chat/completions") appended unless
// the endpoint already ends with it, so a full operation address pasted as the endpoint is used
// as it stands.
std::string endpoint_with_path(std::string_view endpoint, std::string_view path);

// The endpoint with every trailing "/" removed and, when it ends with `path`, without it.
std::string endpoint_without_path(std::string_view endpoint, std::string_view path);

}  // namespace vl::http
