/*
 * Sends requests to the Ollama server and records whether a response head arrived, so callers can
 * sort failures.
 */
#include "ollama/endpoint.hpp"

#include <memory>

namespace vl::ollama {

std::string default_endpoint() { return BaseAddress{"VANTIRO_OLLAMA_ENDPOINT", "http://localhost:11434"}.get(); }

Exchange exchange(http::Request request) {
  auto status = std::make_shared<int>(0);
  // A head with a status of 0 or less is noted as 1, because 0 must keep meaning that none
  // arrived.
  request.on_head = [status, inner = std::move(request.on_head)](const http::ResponseHead& head) {
    *status = head.status > 0 ? head.status : 1;
    return inner ? inner(head) : true;
  };
  auto response = http::send(request);
  return {std::move(response), *status};
}

bool is_timeout(const Error& error) {
  const auto kind = http::error_kind(error);
  return kind == http::ErrorKind::timed_out || kind == http::ErrorKind::connect_timed_out;
}

}  // namespace vl::ollama
