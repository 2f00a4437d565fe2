#pragma once
// The client of the local back end, a separate service on the loopback address that keeps the
// user profile. Every call builds its own request, keeps nothing, and ends within the time limits
// of its options, so a hung back end ends with an error text instead of holding a thread. Calls
// block: run them on the executor for peer calls, never on the threads that answer commands.
// Safe from any number of threads at once.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_backend/profile.hpp"
#include "support/result.hpp"

namespace vl::local_backend {

// Where the program reaches the back end: plain HTTP, loopback, port 5167, no trailing slash.
inline constexpr std::string_view kLocalBackendUrl = "http://127.0.0.1:5167";

struct LocalBackendOptions {
  std::string base_url{kLocalBackendUrl};  // tests point it at their fake
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds timeout{30'000};  // the whole request, answer included
};

// Extra request headers, sent in this order.
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

class LocalBackendClient {
 public:
  explicit LocalBackendClient(LocalBackendOptions options = {});

  // The base address; logs "Using hardcoded server URL: {}" at info level. Cannot fail.
  std::string get_local_backend_url() const;

  // One request to the base address followed by `path`, decoded as T (Profile, or any JSON value
  // as nlohmann::ordered_json, keys in the answer's order). The method is matched without case
  // against GET, PUT, POST and DELETE. Fails with "Unsupported HTTP method: {}",
  // "Request failed: {}" (no answer, a time-out, a token that cannot stand in a header),
  // "HTTP {}: {}" (a status outside 200..299), "Failed to read response: {}" or
  // "Failed to parse JSON: {}"; all but the first are logged at error level.
  template <typename T>
  Result<T> post_to_local_backend(std::string_view method, std::string_view path,
                                  const std::optional<std::string>& token, const std::optional<std::string>& body,
                                  const std::optional<ExtraHeaders>& extra_headers = std::nullopt) const;

  // POST /get-profile, /save-profile and /update-profile with their request bodies.
  Result<Profile> get_profile(const std::string& email, const std::optional<std::string>& token) const;
  Result<nlohmann::ordered_json> save_profile(const std::string& id, const std::string& email,
                                              const std::optional<std::string>& token) const;
  Result<nlohmann::ordered_json> update_profile(const std::string& email, const std::string& company,
                                                const std::string& position,
                                                const std::optional<std::string>& token) const;

  // GET /docs; any answer counts, whatever its status, and its body is not read.
  // "Backend is reachable. Status: {}", or "Failed to connect to backend: {}" when no answer came.
  Result<std::string> test_backend_connection(const std::optional<std::string>& token) const;
  // The same probe without a token and with a trail of log lines:
  // "Backend connection successful! Status: {}, URL: {}", or "Backend connection failed: {}".
  Result<std::string> debug_backend_connection() const;

  // Ends the calls under way ("Request cancelled") and every later one; for the exit path.
  void stop() { stopped_ = true; }

  const LocalBackendOptions& options() const { return options_; }

 private:
  // The body of a 2xx answer, or the call's error (already logged).
  Result<std::string> request_text(std::string_view method, std::string_view path,
                                   const std::optional<std::string>& token, const std::optional<std::string>& body,
                                   const std::optional<ExtraHeaders>& extra_headers) const;
  // The status of the answer to GET /docs, or the client's error text.
  Result<int> probe(const std::string& url, const std::optional<std::string>& token) const;

  LocalBackendOptions options_;
  std::atomic<bool> stopped_{false};
};

extern template Result<Profile> LocalBackendClient::post_to_local_backend<Profile>(
    std::string_view, std::string_view, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<ExtraHeaders>&) const;
extern template Result<nlohmann::ordered_json> LocalBackendClient::post_to_local_backend<nlohmann::ordered_json>(
    std::string_view, std::string_view, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<ExtraHeaders>&) const;

}  // namespace vl::local_backend
