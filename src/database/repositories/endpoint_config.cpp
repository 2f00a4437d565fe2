#include "database/repositories/endpoint_config.hpp"

#include <nlohmann/json.hpp>

#include "database/error.hpp"
#include "database/repositories/single_value.hpp"
#include "database/repositories/stored_key.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::database {
namespace {

constexpr const char* kTarget = "app_lib::database::repositories::setting";

}  // namespace

Result<CustomOpenAIConfig> CustomOpenAIConfig::from_json(const nlohmann::json& value) {
  CustomOpenAIConfig c;
  VL_TRY(json::read_record(value, "CustomOpenAIConfig",
                           {json::field("endpoint", c.endpoint), json::field("apiKey", c.apiKey),
                            json::field("model", c.model), json::field("maxTokens", c.maxTokens),
                            json::field("temperature", c.temperature), json::field("topP", c.topP),
                            json::defaulted("extraHeaders", c.extraHeaders)}));
  return c;
}

Result<CustomTranscriptConfig> CustomTranscriptConfig::from_json(const nlohmann::json& value) {
  CustomTranscriptConfig c;
  VL_TRY(json::read_record(value, "CustomTranscriptConfig",
                           {json::field("endpoint", c.endpoint), json::defaulted("api_key", c.api_key),
                            json::defaulted("model", c.model), json::defaulted("protocol", c.protocol),
                            json::defaulted("extra_headers", c.extra_headers)}));
  return c;
}

Result<std::optional<CustomOpenAIConfig>> get_custom_openai_config(const Pool& pool) {
  auto stored = read_optional_text(pool, "SELECT customOpenAIConfig FROM settings WHERE id = '1' LIMIT 1",
                                 "customOpenAIConfig");
  if (!stored) return stored.error();
  if (!*stored) return std::optional<CustomOpenAIConfig>();
  auto config = json::decode_text<CustomOpenAIConfig>(**stored);
  if (!config) return protocol_error("Invalid JSON in customOpenAIConfig: " + config.error_text());
  if (config->apiKey) config->apiKey = reveal_stored_key(pool.keys(), config->apiKey, "customOpenAIConfig");
  return std::optional<CustomOpenAIConfig>(std::move(config).value());
}

Result<std::optional<CustomTranscriptConfig>> get_custom_transcript_config(const Pool& pool) {
  auto stored = read_optional_text(
      pool, "SELECT customTranscriptConfig FROM transcript_settings WHERE id = '1' LIMIT 1", "customTranscriptConfig");
  if (!stored) return stored.error();
  if (!*stored || text::trim(**stored).empty()) return std::optional<CustomTranscriptConfig>();
  auto config = json::decode_text<CustomTranscriptConfig>(**stored);
  if (!config) {
    log::warn(kTarget, "Failed to parse customTranscriptConfig JSON: {}", config.error_text());
    return std::optional<CustomTranscriptConfig>();
  }
  if (config->api_key) config->api_key = reveal_stored_key(pool.keys(), config->api_key, "customTranscriptConfig");
  return std::optional<CustomTranscriptConfig>(std::move(config).value());
}

}  // namespace vl::database
