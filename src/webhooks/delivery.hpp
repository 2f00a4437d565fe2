#pragma once
// Signed delivery of one payload to one endpoint: a JSON POST with the event, delivery id and
// (with a secret) signature headers, tried up to three times 1 s and 2 s apart when the receiver
// gives no answer, 429 or a 5xx. Never fails its caller: every outcome is a WebhookDeliveryResult.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "support/http_client.hpp"
#include "webhooks/endpoint.hpp"

namespace vl::webhooks {

struct WebhookDeliveryResult {
  std::string endpointId;
  std::string url;
  bool success = false;
  std::optional<std::uint16_t> status;
  std::uint32_t attempts = 0;
  std::optional<std::string> error;
  std::optional<std::string> responseExcerpt;

  nlohmann::ordered_json to_json() const;
};

inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::seconds kAttemptTimeout{15};
inline constexpr std::size_t kExcerptBytes = 500;
inline constexpr const char* kUserAgent = "VantiroLog-Webhook/1";

// What a delivery reaches the outside through: the HTTP client, the clock of its waits, and a token
// that ends the waits early at exit (the delivery then gives up with the last attempt's error).
struct DeliveryOptions {
  std::function<Result<http::Response>(const http::Request&)> send = http::send;
  rt::Clock* clock = &rt::default_clock();
  const rt::CancelToken* stop = nullptr;
};

// Blocking: returns when the delivery has ended, its waits included (about 48 s at most). Run it
// away from the threads that answer commands. Redirects are not followed.
WebhookDeliveryResult deliver_webhook(std::string_view event, const WebhookEndpoint& endpoint,
                                      const nlohmann::json& payload, const DeliveryOptions& options = {});

// HMAC-SHA-256 of `body` keyed with the secret's bytes, as 64 lower-case hexadecimal digits.
std::string sign_webhook_payload(std::string_view secret, std::string_view body);

// Appends two lower-case hexadecimal digits per byte, high half first.
void hex_encode(std::string_view bytes, std::string& out);

// The text itself up to 500 bytes; else its longest leading part of at most 500 bytes ending on a
// character boundary, followed by "…".
std::string truncate_response_excerpt(std::string_view text);

}  // namespace vl::webhooks
