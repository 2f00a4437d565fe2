/*
 * Checks the settings of a custom chat endpoint and tries it out over HTTP. The validation works
 * on the input record alone and stops at the first failing check. The connection test sends one
 * tiny completion and turns transport errors, bad statuses, unparsable bodies and foreign reply
 * shapes into separate error texts. The window probe is a lookup of its own that reports a missing
 * answer as null instead of an error, so the two network calls can be made in either order.
 */
#include "summary/custom_openai_endpoint.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "summary/endpoint_context.hpp"
#include "summary/processor.hpp"
#include "support/http_client.hpp"
#include "support/server_reply.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

bool has_http_scheme(std::string_view endpoint) {
  return endpoint.starts_with("http://") || endpoint.starts_with("https://");
}

// Both ends count as inside, so a temperature of 0.0 or 2.0 passes; NaN is turned away.
bool within(float value, float low, float high) { return !std::isnan(value) && value >= low && value <= high; }

// A missing key and one of white space alone are treated alike: the request then goes out without
// an Authorization header.
bool blank(const std::optional<std::string>& key) { return !key || text::trim(*key).empty(); }

// The first choice holds a message object with either member; their values do not matter.
bool looks_like_chat_completion(const nlohmann::json& reply) {
  // The kind of each level is checked before going one deeper, because the reply may be JSON of
  // any shape. {"choices":[{"message":{"content":null}}]} passes, {"choices":[]} does not.
  if (!reply.is_object()) return false;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return false;
  const auto& first = choices->front();
  if (!first.is_object()) return false;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return false;
  return message->contains("content") || message->contains("reasoning_content");
}

}  // namespace

Status validate_custom_openai_input(const CustomOpenAIInput& input) {
  if (text::trim(input.endpoint).empty()) return fail("Endpoint URL is required");
  if (text::trim(input.model).empty()) return fail("Model name is required");
  if (!has_http_scheme(input.endpoint)) return fail("Endpoint must start with http:// or https://");
  // The three optional settings are checked only when they are set; leaving one out is valid.
  if (input.temperature && !within(*input.temperature, 0.0f, 2.0f))
    return fail("Temperature must be between 0.0 and 2.0");
  if (input.top_p && !within(*input.top_p, 0.0f, 1.0f)) return fail("Top P must be between 0.0 and 1.0");
  if (input.max_tokens && *input.max_tokens <= 0) return fail("Max tokens must be at least 1");
  return ok();
}

Result<nlohmann::ordered_json> test_custom_openai_connection(std::string_view endpoint,
                                                             const std::optional<std::string>& api_key,
                                                             std::string_view model, std::chrono::milliseconds limit) {
  // Checked here too, since this function takes loose strings and does not rely on
  // validate_custom_openai_input() having run.
  if (!has_http_scheme(endpoint)) return fail("Endpoint must start with http:// or https://");
  // Checked before the request is built, so a key with, for example, a line break gets a text that
  // names the key instead of a general connection failure.
  if (!blank(api_key) && !http::is_valid_header_value(*api_key))
    return fail("The API key holds characters that cannot be sent");

  nlohmann::ordered_json body;
  body["model"] = std::string(model);
  // The outer braces list the array's elements, the next pair is the single message object and the
  // inner ones are its key and value pairs; dropping a level would change the JSON that is built.
  body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Hi"}}});
  // The reply is needed for its shape alone, so a handful of tokens is enough and keeps the test
  // quick.
  body["max_tokens"] = 5;

  http::Request request;
  request.method = "POST";
  request.url = http::endpoint_with_path(endpoint, "/chat/completions");
  request.headers.push_back({"Content-Type", "application/json"});
  if (!blank(api_key)) request.headers.push_back({"Authorization", "Bearer " + *api_key});
  request.body = json::dump_compact(body);
  request.timeout = limit;

  auto reply = http::send(request);
  if (!reply) {
    log::error(kTarget, "\u274c Custom OpenAI connection test failed: {}", reply.error_text());
    // Both kinds of timeout share one text, and a refused connection gets its own; the remaining
    // kinds pass on the client's error text.
    switch (http::error_kind(reply.error())) {
      case http::ErrorKind::timed_out:
      case http::ErrorKind::connect_timed_out:
        return fail("Connection timed out. Please check the endpoint URL.");
      case http::ErrorKind::connect_failed:
        return fail("Could not connect to endpoint. Please verify the URL is correct and the server is running.");
      default:
        return fail("Connection failed: " + reply.error_text());
    }
  }
  const int status = reply->status;
  // A server that echoes the key it was sent must not put it in the log or the answer.
  const std::vector<std::string> secrets{api_key.value_or("")};
  // From here on this copy is used in place of the raw body, for the parser as well, because parse
  // errors and the texts returned below may quote the reply.
  const std::string text = vl::text::redact_secrets(reply->body, secrets);
  if (status < 200 || status > 299) {
    log::warn(kTarget, "\u26a0\ufe0f Custom OpenAI connection test failed with status {}: {}", http::status_text(status),
              text);
    return fail(fmt::format("Connection failed with status {}: {}", http::status_text(status), text));
  }
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    log::warn(kTarget, "\u26a0\ufe0f Endpoint returned 200 but response is not valid JSON: {}", parsed.error_text());
    return fail(fmt::format("Endpoint is reachable but returned invalid JSON: {}. Response: {}", parsed.error_text(),
                            text));
  }
  // A 2xx status with valid JSON is not enough: another kind of web service at this address could
  // answer the same way.
  if (!looks_like_chat_completion(*parsed)) {
    log::warn(kTarget, "\u26a0\ufe0f Endpoint returned 200 but response doesn't match OpenAI format: {}", text);
    return fail(
        "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array or "
        "'message.content' / 'message.reasoning_content' field.");
  }
  log::info(kTarget, "\u2705 Custom OpenAI connection test successful - response validated");
  nlohmann::ordered_json out;
  out["status"] = "success";
  out["message"] = "Connection successful and response validated";
  out["http_status"] = status;
  return out;
}

nlohmann::ordered_json probe_custom_openai_window(std::string_view endpoint, std::string_view model) {
  nlohmann::ordered_json out;
  // Both keys are set to null first, so the answer has the same two keys whether the lookup
  // succeeds, fails or is skipped for a bad scheme.
  out["context_window"] = nullptr;
  out["warning"] = nullptr;
  // A server that names a window too small for the summary instructions works, but not for this.
  if (has_http_scheme(endpoint)) {
    // The empty key makes the lookup send no Authorization header.
    if (auto window = fetch_endpoint_context(endpoint, "", std::nullopt, model)) {
      out["context_window"] = *window;
      // A window of exactly the minimum draws no warning.
      if (*window < minimum_summary_window()) out["warning"] = window_too_small_text(*window);
    }
  }
  return out;
}

}  // namespace vl::summary
