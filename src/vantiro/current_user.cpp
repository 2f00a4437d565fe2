/*
 * Asks the service who owns an API key and turns the answer into a VantiroUser. The request
 * carries the key as a bearer token; status, body and JSON are then checked in that order, and
 * each stage has its own error text. A missing id passes through, so callers that need one must
 * test for it.
 */
#include "vantiro/current_user.hpp"

#include <nlohmann/json.hpp>

#include "support/debug_quoted.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "vantiro/hosts.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::client";

}  // namespace

Result<VantiroUser> VantiroUser::from_json(const nlohmann::json& value) {
  VantiroUser r;
  VL_TRY(
      json::read_record(value, "VantiroUser",
                        {json::field("id", r.id), json::field("email", r.email), json::field("givenName", r.givenName),
                         json::field("familyName", r.familyName), json::field("timezone", r.timezone)}));
  return r;
}

std::optional<std::string> VantiroUser::display_name() const {
  // A family name alone is not used: given "Ann" and family "Lee" make "Ann Lee", "Ann" alone
  // stays "Ann", and "Lee" alone falls through to the e-mail address.
  if (givenName && familyName) return *givenName + " " + *familyName;
  if (givenName) return givenName;
  return email;
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

Result<VantiroUser> fetch_current_user(const std::string& api_key, std::chrono::milliseconds timeout,
                                       std::function<bool()> cancelled) {
  log::info(kTarget, "Validating vantiro API key and discovering user...");
  ServiceRequest request;
  request.http.url = api_origin() + "/v4/user/me";
  request.http.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  request.http.timeout = timeout;
  request.http.cancelled = std::move(cancelled);
  auto answer = request.send();
  if (!answer) return fail("Failed to connect to vantiro API: " + answer.error_text());
  // Tested before the body, so a refused key is reported as such even when the body could not be
  // read; the log line then shows an empty text.
  if (!answer->success()) {
    const std::string status = http::status_text(answer->status);
    log::error(kTarget, "vantiro API validation failed: {} - {}", status, answer->body_or_empty());
    return fail("Authentication failed (" + status + "). Please check your API key.");
  }
  // The body is a result of its own: a success status can arrive with a body that failed to read.
  if (!answer->body) return fail("Failed to parse user response: " + answer->body.error_text());
  auto user = json::decode_text<VantiroUser>(*answer->body);
  if (!user) return fail("Failed to parse user response: " + user.error_text());
  log::info(kTarget, "vantiro user discovered: {} (id: {})", debug_optional(user->email), debug_optional(user->id));
  return user;
}

}  // namespace vl::vantiro
