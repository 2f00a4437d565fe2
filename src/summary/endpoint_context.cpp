/*
 * Finds out how many tokens of context a server grants by reading up to two of its JSON documents.
 * The model list is asked first and the properties document only when the list yields no number.
 * Fetching is kept apart from reading, so the two reply readers work on parsed JSON without a
 * network. Failures along the way become an empty optional, which callers must take as "unknown"
 * and not as a size.
 */
#include "summary/endpoint_context.hpp"

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/server_reply.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::endpoint_context";

// Takes a whole number from 1 to 4294967295 under the key. 4096 is returned as it is; 0, -1,
// 8192.0, the string "4096" and 4294967296 give none. An unsigned value too large for int64 turns
// negative in the conversion and is refused as well.
std::optional<std::uint32_t> positive(const nlohmann::json& object, const char* key) {
  // Lets callers pass a member such as "meta" without checking first that it is an object.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value <= 0 || value > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<nlohmann::json> get_json(const std::string& url, std::string_view api_key,
                                       const std::optional<std::map<std::string, std::string>>& headers,
                                       std::chrono::milliseconds limit) {
  http::Request request;
  request.url = url;
  request.timeout = limit;
  if (headers)
    for (const auto& [name, value] : *headers) {
      // A header that cannot be sent is left out on its own; the lookup goes on with the others.
      if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) continue;
      // Authorization comes from `api_key` alone, so the request cannot carry two of them. The
      // name is compared in lower case because header names ignore case.
      if (text::to_lower(name) == "authorization") continue;
      request.headers.push_back({name, value});
    }
  if (!text::trim(api_key).empty()) {
    const std::string bearer = "Bearer " + std::string(api_key);
    // A key that cannot be sent ends the lookup before anything goes out.
    if (!http::is_valid_header_value(bearer)) return std::nullopt;
    request.headers.push_back({"Authorization", bearer});
  }
  auto reply = http::send(request);
  if (!reply) {
    log::debug(kTarget, "Context lookup failed: {}", reply.error_text());
    return std::nullopt;
  }
  if (reply->status < 200 || reply->status > 299) return std::nullopt;
  // With false as the third argument the parser returns a discarded value on bad input instead of
  // throwing.
  auto json = nlohmann::json::parse(reply->body, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

}  // namespace

std::optional<std::uint32_t> context_in_models_reply(const nlohmann::json& reply, std::string_view model) {
  if (!reply.is_object()) return std::nullopt;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return std::nullopt;
  const nlohmann::json* entry = nullptr;
  for (const auto& candidate : *data)
    if (candidate.is_object() && candidate.value("id", std::string()) == model) entry = &candidate;
  // A server with one model may list it under another name: asked for "a", a list holding only "b"
  // still answers with the entry of "b". With two entries and no match there is no answer, since
  // either could be wrong.
  if (!entry && data->size() == 1) entry = &data->front();
  if (!entry || !entry->is_object()) return std::nullopt;
  // The order matters when an entry has several sizes: with "n_ctx" 8192 and "max_context_length"
  // 131072 the result is 8192.
  if (auto n = positive(*entry, "n_ctx")) return n;
  if (auto meta = entry->find("meta"); meta != entry->end())
    if (auto n = positive(*meta, "n_ctx")) return n;
  for (const char* key : {"max_model_len", "context_length", "loaded_context_length", "max_context_length"})
    if (auto n = positive(*entry, key)) return n;
  return std::nullopt;
}

std::optional<std::uint32_t> context_in_props_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (auto settings = reply.find("default_generation_settings"); settings != reply.end())
    if (auto n = positive(*settings, "n_ctx")) return n;
  return positive(reply, "n_ctx");
}

std::optional<std::uint32_t> fetch_endpoint_context(std::string_view endpoint, std::string_view api_key,
                                                    const std::optional<std::map<std::string, std::string>>& headers,
                                                    std::string_view model, std::chrono::milliseconds limit) {
  const std::string base = http::endpoint_without_path(endpoint, "/chat/completions");
  // The limit holds for each request, so with the default of 5 seconds the whole lookup can take
  // about 10.
  if (auto models = get_json(base + "/models", api_key, headers, limit))
    if (auto n = context_in_models_reply(*models, model)) return n;
  // The properties document sits at the server's root, beside "/v1".
  const std::string root = http::endpoint_without_path(base, "/v1");
  // Reached also when the model list was read but named no size, not just when it could not be
  // fetched.
  if (auto props = get_json(root + "/props", api_key, headers, limit)) return context_in_props_reply(*props);
  return std::nullopt;
}

}  // namespace vl::summary
