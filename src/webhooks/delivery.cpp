/*
 * Posts one JSON payload to one endpoint and reports how it went. deliver_webhook serializes the
 * payload once, builds one request with its signature and headers, and sends that same request on
 * each attempt, so the delivery id and signature stay equal across retries. Answers are decoded to
 * UTF-8, cleared of known secrets and shortened before they enter the result. What goes wrong on
 * the way is recorded in the result's error text.
 */
#include "webhooks/delivery.hpp"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"
#include "support/text.hpp"

namespace vl::webhooks {
namespace {

constexpr const char* kTarget = "app_lib::webhooks::dispatch";

// Names the delivery sets itself, compared without regard to ASCII case; a custom header must not
// add a second value for them. The caller trims the name first.
bool reserved_header(std::string_view trimmed) {
  const std::string lower = text::ascii_lower(trimmed);
  return lower == "content-type" || lower == "x-vantiro-event" || lower == "x-vantiro-delivery" ||
         lower == "x-vantiro-signature";
}

// No status means that no answer came. A 503 or 429 may pass with time, while a 404 or a redirect
// would only repeat.
bool retried(const std::optional<std::uint16_t>& status) {
  return !status || *status == 429 || (*status >= 500 && *status <= 599);
}

// The character set a Content-Type names ("text/plain; charset=ISO-8859-1"), lower-cased and
// unquoted; nothing when it names none.
std::optional<std::string> declared_charset(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  std::string_view rest = *content_type;
  // Takes one parameter per round. For `text/html; charset="UTF-8"` the first piece has no "=" and
  // is skipped, and the second gives utf-8 once its quotes are off. The first charset parameter
  // decides, even when its value is empty.
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view param = text::trim(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    const auto equals = param.find('=');
    if (equals == std::string_view::npos || text::ascii_lower(text::trim(param.substr(0, equals))) != "charset") continue;
    std::string_view value = text::trim(param.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return text::ascii_lower(value);
  }
  return std::nullopt;
}

// An answer's body as UTF-8 text, decoded from the character set it declares; UTF-8 when it
// declares none or one that is not known here. Bytes that do not decode read as U+FFFD.
std::string answer_text(const http::Response& answer) {
  auto charset = declared_charset(answer.header("Content-Type"));
  if (!charset || *charset == "utf-8" || *charset == "utf8") return text::repair_utf8(answer.body);
  // Browsers read these labels as windows-1252, and so do receivers' frameworks.
  if (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "us-ascii" || *charset == "ascii")
    charset = "windows-1252";
  iconv_t decoder = iconv_open("UTF-8", charset->c_str());
  if (decoder == reinterpret_cast<iconv_t>(-1)) return text::repair_utf8(answer.body);
  std::string out;
  // A copy, because iconv takes a pointer to non-const input.
  std::string input = answer.body;
  char* in = input.data();
  std::size_t in_left = input.size();
  char buffer[4096];
  // Each round converts as much as fits the buffer, and iconv moves `in` and `in_left` past what
  // it has read. A full buffer (E2BIG) is no fault: its bytes are already appended and the next
  // round goes on from there.
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t done = iconv(decoder, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    // A bad or cut-off sequence costs one input byte and yields one replacement character, so the
    // loop always moves on. The call with null pointers puts the decoder back in its initial
    // state.
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\uFFFD";
      ++in;
      --in_left;
      iconv(decoder, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(decoder);
  return out;
}

// The outcome when nothing was sent: no success, no status and zero attempts.
WebhookDeliveryResult unsent(const WebhookEndpoint& endpoint, std::string error) {
  WebhookDeliveryResult r;
  r.endpointId = endpoint.id;
  r.url = endpoint.url;
  r.error = std::move(error);
  return r;
}

}  // namespace

nlohmann::ordered_json WebhookDeliveryResult::to_json() const {
  nlohmann::ordered_json j;
  j["endpointId"] = endpointId;
  j["url"] = url;
  j["success"] = success;
  j["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json(nullptr);
  j["attempts"] = attempts;
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  j["responseExcerpt"] = responseExcerpt ? nlohmann::ordered_json(*responseExcerpt) : nlohmann::ordered_json(nullptr);
  return j;
}

void hex_encode(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Read as unsigned char so that bytes from 0x80 up do not give a negative index. 0xA7 splits
  // into 10 and 7 and becomes "a7".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
}

std::string sign_webhook_payload(std::string_view secret, std::string_view body) {
  const auto digest = crypto::hmac_sha256(secret, body);
  std::string out;
  hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), out);
  return out;
}

std::string truncate_response_excerpt(std::string_view text) {
  // The limit covers the text alone: 600 ASCII bytes become 500 plus the three bytes of the
  // ellipsis.
  if (text.size() <= kExcerptBytes) return std::string(text);
  const std::size_t cut = text::floor_char_boundary(text, kExcerptBytes);
  return std::string(text.substr(0, cut)) + "\u2026";
}

WebhookDeliveryResult deliver_webhook(std::string_view event, const WebhookEndpoint& endpoint,
                                      const nlohmann::json& payload, const DeliveryOptions& options) {
  const std::string host = log_host(endpoint.url);
  const std::string delivery_id = crypto::uuid_v4();
  std::string body;
  // An exception while serializing becomes a result here, which keeps the promise that a delivery
  // never fails its caller.
  try {
    body = json::dump_compact(payload);
  } catch (const std::exception& e) {
    return unsent(endpoint, std::string("Failed to serialize payload: ") + e.what());
  }
  // Calling an empty std::function would throw, so this is settled before the first attempt.
  if (!options.send) return unsent(endpoint, "Failed to build HTTP client: no HTTP client is available");

  http::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.timeout = kAttemptTimeout;
  // A 3xx thus arrives as the final answer and counts as a failure without a retry.
  request.follow_redirects = false;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Vantiro-Event", std::string(event)},
                     {"X-Vantiro-Delivery", delivery_id},
                     {"User-Agent", kUserAgent}};
  // A blank secret means no signature. Otherwise the key is the secret untrimmed, and the signed
  // bytes are exactly those of the body sent; serializing again after this point could break the
  // match.
  if (!text::trim(endpoint.secret).empty())
    request.headers.push_back({"X-Vantiro-Signature", "sha256=" + sign_webhook_payload(endpoint.secret, body)});
  for (const auto& header : endpoint.headers) {
    // Names are trimmed and blank ones skipped, while values go out unchanged.
    const std::string_view name = text::trim(header.name);
    if (name.empty() || reserved_header(name)) continue;
    request.headers.push_back({std::string(name), header.value});
  }
  // The lambda keeps a copy of the pointer, not of the token, so the token must outlive the
  // delivery.
  if (options.stop) request.cancelled = [stop = options.stop] { return stop->is_cancelled(); };

  // A receiver that echoes what it was sent shows neither the secret nor a credential header's value.
  std::vector<std::string> secrets{endpoint.secret};
  for (const auto& header : endpoint.headers)
    if (text::names_a_secret(header.name) || text::equals_ignore_case(text::trim(header.name), "authorization"))
      secrets.push_back(header.value);
  WebhookDeliveryResult result;
  result.endpointId = endpoint.id;
  result.url = endpoint.url;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    result.attempts = static_cast<std::uint32_t>(n);
    // Cleared on each attempt, so the result describes the last one only: a 500 followed by a lost
    // connection ends with no status and no excerpt.
    result.status.reset();
    result.error.reset();
    result.responseExcerpt.reset();
    bool valid = true;
    for (const auto& h : request.headers)
      valid = valid && http::is_valid_header_name(h.name) && http::is_valid_header_value(h.value);
    auto answer = valid ? options.send(request)
                        : Result<http::Response>(fail("a header name or value is not allowed in HTTP"));
    if (!answer) {
      result.error = "Request failed: " + answer.error_text();
    } else {
      result.status = static_cast<std::uint16_t>(answer->status);
      const std::string answered = answer_text(*answer);
      // Redaction comes before the cut. The other way round, a secret straddling byte 500 would be
      // split and its first part no longer recognized. A blank answer leaves the excerpt absent.
      if (!text::trim(answered).empty())
        result.responseExcerpt = truncate_response_excerpt(text::redact_secrets(answered, secrets));
      if (answer->status >= 200 && answer->status <= 299) {
        log::info(kTarget, "Webhook delivered to {} ({}) on attempt {}", host, answer->status, n);
        result.success = true;
        return result;
      }
      result.error = "Endpoint responded with HTTP " + std::to_string(answer->status);
    }
    if (n == kMaxAttempts || !retried(result.status)) break;
    // 1 << 0 gives 1 s after the first attempt and 1 << 1 gives 2 s after the second; the third
    // ends the loop above.
    const auto wait = std::chrono::seconds(1 << (n - 1));
    log::warn(kTarget, "Webhook to {} failed ({}); retrying in {}s", host, *result.error, wait.count());
    if (!options.clock->sleep_for(wait, options.stop)) break;
  }
  // Reading the error is valid here because each attempt that does not return has set it.
  log::warn(kTarget, "Webhook to {} gave up after {} attempt(s): {}", host, result.attempts, *result.error);
  return result;
}

}  // namespace vl::webhooks
