// The reachability probes of the local back end: one GET of /docs, where any answer counts.
#include <fmt/format.h>

#include "local_backend/local_backend_client.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"

namespace vl::local_backend {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

}  // namespace

// Gives the status of whatever answer arrives, so 404 or 500 is a success here; an error means
// that no answer came or the token was refused. The head callback stores the status and returns
// false to end the transfer.
Result<int> LocalBackendClient::probe(const std::string& url, const std::optional<std::string>& token) const {
  http::Request request;
  request.url = url;
  request.connect_timeout = options_.connect_timeout;
  request.timeout = options_.timeout;
  // Read during the transfer, so that setting the flag can end a probe before its timeouts.
  request.cancelled = [this] { return stopped_.load(); };
  if (token) {
    // Refused before anything is sent, and the text leaves out the token itself.
    if (!http::is_valid_header_value(*token)) return fail("invalid value for the Authorization header");
    request.headers.push_back({"Authorization", "Bearer " + *token});
  }
  // The head is the answer: the body is not read, so a large or slow one changes nothing.
  std::optional<int> answered;
  request.on_head = [&answered](const http::ResponseHead& head) {
    answered = head.status;
    return false;
  };
  auto response = http::send(request);
  // Must come before the look at `response`: breaking off at the head may make send() report a
  // failure although the server has answered.
  if (answered) return *answered;
  if (!response) return response.error();
  return response->status;
}

// Succeeds for any HTTP status, so a back end that answers 401 to the token still counts as
// reachable; the status is only shown in the text.
Result<std::string> LocalBackendClient::test_backend_connection(const std::optional<std::string>& token) const {
  log::debug(kTarget, "Testing backend connection...");
  const std::string base = get_local_backend_url();
  log::debug(kTarget, "Testing connection to: {}", base);
  auto status = probe(base + "/docs", token);
  if (!status) {
    std::string text = "Failed to connect to backend: " + status.error_text();
    log::debug(kTarget, "{}", text);
    return fail(std::move(text));
  }
  log::debug(kTarget, "Backend responded with status: {}", http::status_text(*status));
  return fmt::format("Backend is reachable. Status: {}", http::status_text(*status));
}

Result<std::string> LocalBackendClient::debug_backend_connection() const {
  log::debug(kTarget, "=== DEBUG: Testing backend connection ===");
  const std::string base = get_local_backend_url();
  log::debug(kTarget, "✓ Server URL from store: {}", base);
  const std::string url = base + "/docs";
  log::debug(kTarget, "Testing connection to: {}", url);
  // Sends no token, so this tells whether the server answers and nothing about the caller's
  // sign-in.
  auto status = probe(url, std::nullopt);
  if (!status) {
    log::error(kTarget, "✗ Backend connection failed: {}", status.error_text());
    // Unlike the plain test, a failure is logged as an error and not at debug level.
    return fail("Backend connection failed: " + status.error_text());
  }
  log::debug(kTarget, "✓ Backend responded with status: {}", http::status_text(*status));
  return fmt::format("Backend connection successful! Status: {}, URL: {}", http::status_text(*status), base);
}

}  // namespace vl::local_backend
