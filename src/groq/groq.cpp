/*
 * Describes Groq to the shared hosted-provider code as a table of small functions. A model list
 * reply is decoded into typed records, stripped of the models that cannot chat, and written out in
 * the same JSON shape as the built-in fallback list, so a caller handles both alike.
 */
#include "groq/groq.hpp"

#include <nlohmann/json.hpp>

#include "groq/base_address.hpp"
#include "support/json.hpp"

namespace vl::groq {
namespace {

struct GroqApiModel {
  std::string id;
  std::string object;
  std::optional<std::string> owned_by;
  static Result<GroqApiModel> from_json(const nlohmann::json& v) {
    GroqApiModel m;
    VL_TRY(json::read_record(v, "GroqApiModel",
                             {json::field("id", m.id), json::field("object", m.object), json::field("owned_by", m.owned_by)}));
    return m;
  }
};

struct GroqApiResponse {
  std::vector<GroqApiModel> data;
  static Result<GroqApiResponse> from_json(const nlohmann::json& v) {
    GroqApiResponse r;
    VL_TRY(json::read_record(v, "GroqApiResponse", {json::field("data", r.data)}));
    return r;
  }
};

nlohmann::ordered_json to_json(const std::vector<GroqModel>& models) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    // Starts as null so the key is present even when no owner was given.
    nlohmann::ordered_json item{{"id", m.id}, {"owned_by", nullptr}};
    if (m.owned_by) item["owned_by"] = *m.owned_by;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

bool is_groq_chat_model(std::string_view id) {
  return openai::lowercase_matches(id, [](std::string_view s) {
    // Matches anywhere in the id: "whisper-large-v3" is dropped, "llama-3.3-70b-versatile" is
    // kept.
    for (std::string_view e : {"whisper", "embed", "guard", "tool-use"})
      if (s.find(e) != std::string_view::npos) return false;
    return true;
  });
}

std::vector<GroqModel> groq_fallback_models() { return {{"llama-3.3-70b-versatile", std::nullopt}}; }

const openai::HostedProvider& groq_provider() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const openai::HostedProvider provider{
      "Groq",
      "app_lib::groq::groq",
      [] { return base_address() + "/openai/v1/models"; },
      [](const std::string& key) { return http::Headers{{"Authorization", "Bearer " + key}}; },
      [](std::string_view body) -> Result<nlohmann::ordered_json> {
        auto reply = json::decode_text<GroqApiResponse>(body);
        if (!reply) return reply.error();
        std::vector<GroqModel> kept;
        // The id is tested before it is moved out; the reply's order is kept.
        for (auto& m : reply->data)
          if (is_groq_chat_model(m.id)) kept.push_back({std::move(m.id), std::move(m.owned_by)});
        return to_json(kept);
      },
      [] { return to_json(groq_fallback_models()); }};
  return provider;
}

}  // namespace vl::groq
