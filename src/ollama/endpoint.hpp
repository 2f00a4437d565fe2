#pragma once
// The Ollama server used when a caller names none: plain http on the loopback address, port
// 11434, no trailing slash. VANTIRO_OLLAMA_ENDPOINT replaces it (tests point it at a fake). Also
// the one exchange helper every Ollama request goes through.
#include <string>

#include "support/base_address.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace vl::ollama {

std::string default_endpoint();

// One request to the server: the client's result, and the status of the response head when one
// arrived (0 when none did), so a failure while the body is read can be told from a failed send.
struct Exchange {
  Result<http::Response> response;
  int status = 0;
};
// Sends `request`, calling its own on_head (if any) after noting the status.
Exchange exchange(http::Request request);
// The request's time limit ran out (before the connection or after it).
bool is_timeout(const Error& error);

}  // namespace vl::ollama
