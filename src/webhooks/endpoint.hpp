#pragma once
// A webhook endpoint as the user defines it, its JSON form and the rules that decide whether it is
// acceptable. Pure; safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::webhooks {

struct WebhookHeader {
  std::string name;
  std::string value;

  static Result<WebhookHeader> from_json(const nlohmann::json& v);
  nlohmann::ordered_json to_json() const;
};

// Which sections a meeting payload carries.
struct WebhookIncludes {
  bool summary = true;
  bool transcript = true;
  bool segments = false;
  bool vantiroMetadata = true;
  bool actionItems = true;

  static Result<WebhookIncludes> from_json(const nlohmann::json& v);
  nlohmann::ordered_json to_json() const;
};

struct WebhookEndpoint {
  std::string id;
  std::string label;
  std::string url;
  bool enabled = true;
  std::string secret;  // clear text here; protected only in the store file
  std::vector<WebhookHeader> headers;
  WebhookIncludes includes;
  bool autoSend = true;
  // Its stored secret or a header value could not be read back (the key that protected it is
  // gone): it is not sent until the person enters them again.
  bool needsSecret = false;

  // Keys matched exactly, unknown keys ignored, a repeated key keeps its last value; `id` and
  // `url` required, every other field defaults.
  static Result<WebhookEndpoint> from_json(const nlohmann::json& v);
  // Every key in field order, defaults written out.
  nlohmann::ordered_json to_json() const;
};

// Nothing when the endpoint is acceptable, else the text of the first rule it breaks: URL present,
// parses, http or https, has a host; header names not blank.
Status validate_webhook_endpoint(const WebhookEndpoint& endpoint);

inline constexpr const char* kSecretNeeded =
    "The signing secret or custom headers of this webhook could not be read: enter them again to send to it";

// The host of `url` for the log (URLs often carry tokens in their path or query); "" when none.
std::string log_host(const std::string& url);

}  // namespace vl::webhooks
