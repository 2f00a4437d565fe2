/*
 * Fetches OpenRouter's model list and rewrites it as a smaller JSON array. The body is decoded
 * into nested records, from the reply through its models to their pricing and top provider, and
 * the output is built from these. Fetching and conversion are separate functions, so the
 * conversion also works on a body obtained in another way.
 */
#include "summary/openrouter_models.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "summary/llm_client.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"

namespace vl::summary {
namespace {

struct Pricing {
  std::optional<std::string> prompt;
  std::optional<std::string> completion;

  // json::field ties a key to the member it fills. The record is returned only when the whole read
  // succeeded, so a half-filled one does not get out; the other from_json functions work the same
  // way.
  static Result<Pricing> from_json(const nlohmann::json& v) {
    Pricing p;
    VL_TRY(json::read_record(v, "Pricing", {json::field("prompt", p.prompt), json::field("completion", p.completion)}));
    return p;
  }
};

struct TopProvider {
  std::optional<std::uint32_t> context_length;

  static Result<TopProvider> from_json(const nlohmann::json& v) {
    TopProvider t;
    VL_TRY(json::read_record(v, "TopProvider", {json::field("context_length", t.context_length)}));
    return t;
  }
};

struct ApiModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> context_length;
  std::optional<Pricing> pricing;
  std::optional<TopProvider> top_provider;

  static Result<ApiModel> from_json(const nlohmann::json& v) {
    ApiModel m;
    VL_TRY(json::read_record(v, "OpenRouterApiModel",
                             {json::field("id", m.id), json::field("name", m.name),
                              json::field("context_length", m.context_length), json::field("pricing", m.pricing),
                              json::field("top_provider", m.top_provider)}));
    return m;
  }
};

struct Reply {
  std::vector<ApiModel> data;

  static Result<Reply> from_json(const nlohmann::json& v) {
    Reply r;
    VL_TRY(json::read_record(v, "OpenRouterResponse", {json::field("data", r.data)}));
    return r;
  }
};

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // Both branches are spelled as ordered_json because the conditional needs one common type. An
  // absent value becomes null, so its key still appears in the output.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<nlohmann::ordered_json> read_openrouter_models(std::string_view body) {
  auto reply = json::decode_text<Reply>(body);
  if (!reply) return fail("Failed to parse JSON response: " + reply.error_text());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ApiModel& m : reply->data) {
    std::optional<std::uint32_t> context = m.top_provider ? m.top_provider->context_length : std::nullopt;
    // With 8192 from the top provider and 32768 on the model, 8192 is kept; without the first,
    // 32768 is used, and with neither the output holds null.
    if (!context) context = m.context_length;
    nlohmann::ordered_json item;
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the keys in the output.
    item["id"] = m.id;
    item["name"] = m.name.value_or("Unknown");
    item["context_length"] = or_null(context);
    // The price can be missing at two levels, the whole pricing record or this one member; both
    // give null.
    item["prompt_price"] = m.pricing ? or_null(m.pricing->prompt) : nlohmann::ordered_json(nullptr);
    item["completion_price"] = m.pricing ? or_null(m.pricing->completion) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

Result<nlohmann::ordered_json> fetch_openrouter_models(std::chrono::milliseconds limit) {
  http::Request request;
  request.url = openrouter_base_address() + "/api/v1/models";
  request.timeout = limit;
  auto reply = http::send(request);
  if (!reply) return fail("Failed to make HTTP request: " + reply.error_text());
  // send also succeeds for replies with an error status, so the status is tested before the body
  // is read as a model list.
  if (reply->status < 200 || reply->status > 299)
    return fail("HTTP request failed with status: " + http::status_text(reply->status));
  return read_openrouter_models(reply->body);
}

}  // namespace vl::summary
