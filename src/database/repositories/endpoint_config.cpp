/*
 * Loads and saves two endpoint records, each kept as JSON text in one column of the settings row
 * with id '1'. A load takes the column text through the JSON decoder and `from_json` into a
 * struct, then swaps the stored form of the key for its plain form. A save goes the other way and
 * protects the key in a copy before the JSON is built. The two loads treat undecodable text
 * differently: one returns an error, the other logs a warning and reports no configuration.
 */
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

// A reader's error text with every quoted value it shows ("string \"sk-...\"") left out: the
// stored text holds a key.
std::string without_quoted_values(std::string_view error) {
  // The match includes the opening quote, so the bare word "string" passes through. For example,
  // `invalid type: string "abc", expected a map` becomes `invalid type: a string, expected a map`.
  constexpr std::string_view kQuoted = "string \"";
  std::string out;
  std::size_t i = 0;
  while (i < error.size()) {
    if (error.substr(i, kQuoted.size()) != kQuoted) {
      out += error[i++];
      continue;
    }
    out += "a string";
    // A backslash moves two bytes on, so an escaped quote does not end the value early and let the
    // rest of it through. If the closing quote is absent, the skip runs to the end of the text and
    // the outer loop stops there.
    i += kQuoted.size();
    while (i < error.size() && error[i] != '"') i += error[i] == '\\' ? 2 : 1;
    ++i;
  }
  return out;
}

}  // namespace

Result<CustomOpenAIConfig> CustomOpenAIConfig::from_json(const nlohmann::json& value) {
  CustomOpenAIConfig c;
  // Both the key names and their order are part of the stored format, because a record given as an
  // array is matched to this list by position.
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

nlohmann::ordered_json CustomTranscriptConfig::to_json() const {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // `ordered_json` keeps insertion order, so the order of these assignments is the order of the
  // stored text.
  nlohmann::ordered_json out;
  out["endpoint"] = endpoint;
  out["api_key"] = optional(api_key);
  out["model"] = optional(model);
  out["protocol"] = protocol;
  out["extra_headers"] = extra_headers ? nlohmann::ordered_json(*extra_headers) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<std::optional<CustomOpenAIConfig>> get_custom_openai_config(const Pool& pool) {
  auto stored = read_optional_text(pool, "SELECT customOpenAIConfig FROM settings WHERE id = '1' LIMIT 1",
                                 "customOpenAIConfig");
  if (!stored) return stored.error();
  // Two layers are unwrapped here: the result carries a database failure, and the optional inside
  // it tells whether there is any text.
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
  // Blank text counts as no configuration here, while `get_custom_openai_config` passes it on to
  // the decoder.
  if (!*stored || text::trim(**stored).empty()) return std::optional<CustomTranscriptConfig>();
  auto config = json::decode_text<CustomTranscriptConfig>(**stored);
  if (!config) {
    log::warn(kTarget, "Failed to parse customTranscriptConfig JSON: {}", without_quoted_values(config.error_text()));
    return std::optional<CustomTranscriptConfig>();
  }
  if (config->api_key) config->api_key = reveal_stored_key(pool.keys(), config->api_key, "customTranscriptConfig");
  return std::optional<CustomTranscriptConfig>(std::move(config).value());
}

Status save_custom_transcript_config(const Pool& pool, const CustomTranscriptConfig& config) {
  // The work is done on a copy, so the caller's record keeps its plain key and only the stored
  // JSON carries the protected one.
  CustomTranscriptConfig stored = config;
  // An empty key is written as an empty string and an absent one as null; neither goes through
  // protection.
  if (stored.api_key && !stored.api_key->empty()) {
    auto key = protect_stored_key(pool.keys(), *stored.api_key);
    if (!key) return key.error();
    stored.api_key = std::move(key).value();
  }
  const std::string text = json::dump_compact(stored.to_json());
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The conflict clause relies on `id` being unique. `excluded` names the row that could not be
  // inserted, so the new JSON is bound once and serves both the insert and the update.
  auto upsert = (*connection)->prepare(
      "INSERT INTO transcript_settings (id, provider, model, customTranscriptConfig) "
      "VALUES ('1', 'parakeet', 'daduz-irarav-pro-int8', $1) "
      "ON CONFLICT(id) DO UPDATE SET customTranscriptConfig = excluded.customTranscriptConfig");
  if (!upsert) return upsert.error();
  upsert->bind("$1", std::string_view(text));
  auto done = upsert->execute();
  if (!done) return done.error();
  return ok();
}

}  // namespace vl::database
