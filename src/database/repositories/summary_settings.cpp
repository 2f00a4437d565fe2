/*
 * Reads and writes two settings held in row '1' of `settings`: the summary language and the custom
 * endpoint record. Both writers are upserts: the insert half fills the columns a new row needs,
 * while the conflict half touches a single column, so an existing row keeps its other settings. An
 * endpoint record passes through a copy with its key protected, then custom_openai_config_json,
 * then compact text bound to the statement.
 */
#include "database/repositories/summary_settings.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "database/repositories/single_value.hpp"
#include "database/repositories/stored_key.hpp"
#include "support/json.hpp"

namespace vl::database {
namespace {

nlohmann::ordered_json optional_float(const std::optional<float>& value) {
  // JSON has no NaN or infinity, so such a value becomes null, like an absent one.
  if (!value || !std::isfinite(*value)) return nullptr;
  // Widening the float directly would store 0.7f as 0.699999988079071; json::f32 keeps it 0.7.
  return json::f32(*value).get<double>();
}

template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<std::optional<std::string>> get_summary_language(const Pool& pool) {
  return read_optional_text(pool, "SELECT summaryLanguage FROM settings WHERE id = '1' LIMIT 1", "summaryLanguage");
}

Status save_summary_language(const Pool& pool, std::string_view language) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto upsert = (*connection)->prepare(
      "INSERT INTO settings (id, provider, model, whisperModel, summaryLanguage) "
      "VALUES ('1', 'openai', 'gpt-6-luna', 'large-v3', $1) "
      "ON CONFLICT(id) DO UPDATE SET summaryLanguage = excluded.summaryLanguage");
  if (!upsert) return upsert.error();
  upsert->bind("$1", language);
  auto done = upsert->execute();
  if (!done) return done.error();
  return ok();
}

nlohmann::ordered_json custom_openai_config_json(const CustomOpenAIConfig& config) {
  nlohmann::ordered_json out;
  out["endpoint"] = config.endpoint;
  out["apiKey"] = optional_value(config.apiKey);
  out["model"] = config.model;
  out["maxTokens"] = optional_value(config.maxTokens);
  out["temperature"] = optional_float(config.temperature);
  out["topP"] = optional_float(config.topP);
  out["extraHeaders"] = optional_value(config.extraHeaders);
  return out;
}

Status save_custom_openai_config(const Pool& pool, const CustomOpenAIConfig& config) {
  CustomOpenAIConfig stored = config;
  // An absent or empty key skips protection. A failure here returns before a connection is
  // acquired, so nothing is written.
  if (stored.apiKey && !stored.apiKey->empty()) {
    auto key = protect_stored_key(pool.keys(), *stored.apiKey);
    if (!key) return key.error();
    stored.apiKey = std::move(key).value();
  }
  const std::string text = json::dump_compact(custom_openai_config_json(stored));
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // `$1` serves only the insert half: an existing row keeps its own provider and model.
  auto upsert = (*connection)->prepare(
      "INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) "
      "VALUES ('1', 'custom-openai', $1, 'large-v3', $2) "
      "ON CONFLICT(id) DO UPDATE SET customOpenAIConfig = excluded.customOpenAIConfig");
  if (!upsert) return upsert.error();
  upsert->bind("$1", std::string_view(stored.model)).bind("$2", std::string_view(text));
  auto done = upsert->execute();
  if (!done) return done.error();
  return ok();
}

}  // namespace vl::database
