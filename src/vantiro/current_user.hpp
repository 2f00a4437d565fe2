#pragma once
// Whom an API key belongs to: GET /user/me on the v4 base with the key as a bearer token only
// (no user-id header). Blocks the calling thread for at most the time-out. Never logs the key.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "support/result.hpp"
#include "vantiro/client.hpp"

namespace vl::vantiro {

// The answer of /user/me. Every member optional (absent or null: none); other keys are skipped.
struct VantiroUser {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> givenName;
  std::optional<std::string> familyName;
  std::optional<std::string> timezone;

  static Result<VantiroUser> from_json(const nlohmann::json& value);
  // "givenName familyName", the given name alone, else the e-mail address, else none.
  std::optional<std::string> display_name() const;
  bool operator==(const VantiroUser&) const = default;
};

// Fails with "Failed to connect to vantiro API: {error}" without an answer, "Authentication
// failed ({status}). Please check your API key." for a status outside 2xx (logged with the
// body), and "Failed to parse user response: {error}" for a body that is no VantiroUser. An
// answer without `id` is not an error here. `cancelled`, polled during the request, ends it.
Result<VantiroUser> fetch_current_user(const std::string& api_key, std::chrono::milliseconds timeout = kRequestTimeout,
                                       std::function<bool()> cancelled = {});

// None, or Some("text") with the text's quotes, backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace vl::vantiro
