/*
 * Supplies the OpenAI side of the shared model-list routine. openai_provider bundles the address,
 * the bearer header, the reply decoder and the fallback list; the decoder turns the body into
 * typed records, keeps the ids that is_openai_chat_model accepts and hands them back as JSON.
 * Fetched and fallback lists both pass through to_json, so callers see one shape.
 */
#include "openai/openai.hpp"

#include <nlohmann/json.hpp>

#include "openai/base_address.hpp"
#include "support/json.hpp"

namespace vl::openai {
namespace {

struct OpenAIApiModel {
  std::string id;
  std::string object;
  std::string owned_by;
  static Result<OpenAIApiModel> from_json(const nlohmann::json& v) {
    OpenAIApiModel m;
    VL_TRY(json::read_record(v, "OpenAIApiModel",
                             {json::field("id", m.id), json::field("object", m.object), json::field("owned_by", m.owned_by)}));
    return m;
  }
};

// The reply envelope: the models sit in an array under "data", each decoded by OpenAIApiModel.
struct OpenAIApiResponse {
  std::vector<OpenAIApiModel> data;
  static Result<OpenAIApiResponse> from_json(const nlohmann::json& v) {
    OpenAIApiResponse r;
    VL_TRY(json::read_record(v, "OpenAIApiResponse", {json::field("data", r.data)}));
    return r;
  }
};

nlohmann::ordered_json to_json(const std::vector<OpenAIModel>& models) {
  // Starting from an explicit array makes an empty input give [] and not null, which the caller's
  // empty-list check relies on.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) out.push_back({{"id", m.id}});
  return out;
}

}  // namespace

// The id needs an accepted prefix and no excluded word anywhere, both tested in lower case.
// "GPT-4o-Audio" passes "gpt-" but is dropped for "audio"; a bare "o1" fails because the prefix
// includes the hyphen.
bool is_openai_chat_model(std::string_view id) {
  return lowercase_matches(id, [](std::string_view s) {
    constexpr std::string_view kPrefixes[] = {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"};
    constexpr std::string_view kExcluded[] = {"embedding", "tts",     "whisper",  "dall-e", "babbage",
                                              "davinci",   "instruct", "realtime", "audio"};
    bool prefixed = false;
    // An id shorter than the prefix is no problem: substr from 0 just returns what there is, and
    // the comparison fails.
    for (auto p : kPrefixes) prefixed = prefixed || s.substr(0, p.size()) == p;
    if (!prefixed) return false;
    for (auto e : kExcluded)
      if (s.find(e) != std::string_view::npos) return false;
    return true;
  });
}

std::vector<OpenAIModel> openai_fallback_models() {
  constexpr std::string_view kIds[] = {
      "gpt-5",           "gpt-5-mini",           "gpt-4o",                 "gpt-4.1",
      "gpt-4-turbo",     "gpt-3.5-turbo",        "gpt-4o-2024-11-20",      "gpt-4o-2024-08-06",
      "gpt-4o-mini-2024-07-18", "gpt-4.1-2025-04-14", "gpt-4.1-nano-2025-04-14", "gpt-4.1-mini-2025-04-14",
      "o4-mini-2025-04-16", "o3-2025-04-16",     "o3-mini-2025-01-31",     "o1-2024-12-17",
      "o1-mini-2024-09-12", "gpt-4-turbo-2024-04-09", "gpt-4-0125-Preview", "gpt-4-vision-preview",
      "gpt-4-1106-Preview", "gpt-3.5-turbo-0125", "gpt-3.5-turbo-1106"};
  std::vector<OpenAIModel> out;
  for (auto id : kIds) out.push_back({std::string(id)});
  return out;
}

// Built once on first use and shared from then on. The url callback runs per request, so the base
// address is asked for again on each fetch.
const HostedProvider& openai_provider() {
  static const HostedProvider provider{
      "OpenAI",
      "app_lib::openai::openai",
      [] { return base_address() + "/v1/models"; },
      [](const std::string& key) { return http::Headers{{"Authorization", "Bearer " + key}}; },
      [](std::string_view body) -> Result<nlohmann::ordered_json> {
        auto reply = json::decode_text<OpenAIApiResponse>(body);
        if (!reply) return reply.error();
        std::vector<OpenAIModel> kept;
        // Keeps the reply's order. Moving the id out is fine because the decoded reply is dropped
        // right after.
        for (auto& m : reply->data)
          if (is_openai_chat_model(m.id)) kept.push_back({std::move(m.id)});
        return to_json(kept);
      },
      [] { return to_json(openai_fallback_models()); }};
  return provider;
}

}  // namespace vl::openai
