#pragma once
// The custom endpoint configurations stored as JSON text in the settings rows, and their
// reading rules (an object by key or an array by position; unknown keys skipped; a repeated key,
// a missing required field or a wrong type refused, with the reader's line and column).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

// The custom OpenAI-compatible summary endpoint (`settings`.`customOpenAIConfig`).
struct CustomOpenAIConfig {
  std::string endpoint;
  std::optional<std::string> apiKey;
  std::string model;
  std::optional<std::int32_t> maxTokens;
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<std::map<std::string, std::string>> extraHeaders;

  static Result<CustomOpenAIConfig> from_json(const nlohmann::json& value);
};

// The custom cloud transcription endpoint (`transcript_settings`.`customTranscriptConfig`).
struct CustomTranscriptConfig {
  std::string endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::string protocol = "openai";  // "openai" or "deepgram"; any text is read
  std::optional<std::map<std::string, std::string>> extra_headers;

  static Result<CustomTranscriptConfig> from_json(const nlohmann::json& value);
  // {"endpoint", "api_key", "model", "protocol", "extra_headers"} in that order; absent is null.
  nlohmann::ordered_json to_json() const;
};

// None without a row or with NULL. Unreadable JSON fails with the invalid-data error
// "Invalid JSON in customOpenAIConfig: <reader's description>". The key is given unprotected.
Result<std::optional<CustomOpenAIConfig>> get_custom_openai_config(const Pool& pool);

// None without a row, with NULL or blank text, and with unreadable JSON (logged at warn, without
// the stored values). The key is given unprotected.
Result<std::optional<CustomTranscriptConfig>> get_custom_transcript_config(const Pool& pool);

// Writes the whole record, its key protected, into `customTranscriptConfig` of row '1' and
// changes nothing else; a missing row is created with provider "parakeet" and model
// "daduz-irarav-pro-int8". Fails with the database error, or when the key cannot be protected.
Status save_custom_transcript_config(const Pool& pool, const CustomTranscriptConfig& config);

}  // namespace vl::database
