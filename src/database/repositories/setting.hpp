#pragma once
// The summary and provider settings (`settings`, row '1') and the transcription provider settings
// (`transcript_settings`, row '1'): the row records, the provider keys by provider name, and the
// upserts of the provider and model choice. Keys are given unprotected.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

class Row;

struct SettingsRow {
  std::string id;
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;
  std::optional<std::string> anthropicApiKey;
  std::optional<std::string> ollamaApiKey;
  std::optional<std::string> openRouterApiKey;
  std::optional<std::string> ollamaEndpoint;
  std::optional<std::string> customOpenAIConfig;  // the stored JSON, unparsed
  std::optional<std::string> lastTemplateId;
  std::optional<std::string> customTemplatesDir;
  std::optional<std::string> summaryLanguage;

  // `keys` reveals the stored provider keys.
  static Result<SettingsRow> read(const Row& row, secrets::KeyStore* keys);
};

struct TranscriptSettingsRow {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> whisperApiKey;
  std::optional<std::string> deepgramApiKey;
  std::optional<std::string> elevenLabsApiKey;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;

  static Result<TranscriptSettingsRow> read(const Row& row, secrets::KeyStore* keys);
};

// The first row of `settings`, whatever its id; none in a new database.
Result<std::optional<SettingsRow>> get_settings(const Pool& pool);

// The first row of `transcript_settings`, whatever its id; none in a new database.
Result<std::optional<TranscriptSettingsRow>> get_transcript_settings(const Pool& pool);

// The summary provider's key from row '1': "openai", "claude", "groq", "ollama", "openrouter";
// "builtin-ai" gives none without a statement; "custom-openai" gives the key of the stored
// configuration. A NULL column or no row gives none. Any other name fails with
// the invalid-data error "Invalid provider: <name>" before touching the database.
Result<std::optional<std::string>> get_api_key(const Pool& pool, std::string_view provider);

// True for the summary providers the key table above knows (exact, case-sensitive).
bool is_summary_provider(std::string_view provider);

// The stored provider keys that are protected but cannot be unprotected with the pool's key
// store (the key that protected them is gone), each as "summary:<provider>" or
// "transcription:<provider>", summary keys first; the custom endpoints are "custom-openai" and
// "customEndpoint".
Result<std::vector<std::string>> unreadable_stored_keys(const Pool& pool);

// Stores `key` protected in the provider's key column of row '1' (the row is created with
// provider 'openai', model 'gpt-6-luna' and whisperModel 'large-v3' when missing); every other
// column is left alone. "builtin-ai" and "custom-openai" write nothing; any other unknown name
// fails with "Invalid provider: <name>", and a missing key store fails without writing.
Status save_api_key(const Pool& pool, std::string_view provider, std::string_view key);

// The same for the transcription providers: "localWhisper", "deepgram", "elevenLabs", "groq",
// "openai"; "parakeet" and "customEndpoint" give none without a statement.
Result<std::optional<std::string>> get_transcript_api_key(const Pool& pool, std::string_view provider);

// Upserts row '1' of `settings`, replacing exactly these four columns (a missing endpoint is
// stored as NULL).
Status save_model_config(const Pool& pool, std::string_view provider, std::string_view model,
                         std::string_view whisper_model, const std::optional<std::string>& ollama_endpoint);

// Upserts row '1' of `transcript_settings`, replacing exactly provider and model.
Status save_transcript_config(const Pool& pool, std::string_view provider, std::string_view model);

// True for the transcription provider names get_transcript_api_key knows (exact match).
bool is_transcript_provider(std::string_view provider);

// Writes `key`, protected, into the provider's key column of row '1' of `transcript_settings`,
// changing nothing else; a missing row is created with provider "parakeet" and model
// "daduz-irarav-pro-int8". "parakeet" and "customEndpoint" keep no key: nothing is written. Any
// other unknown name fails with the invalid-data error "Invalid provider: <name>".
Status save_transcript_api_key(const Pool& pool, std::string_view provider, std::string_view key);

// True when row '1' of `settings` / of `transcript_settings` exists.
Result<bool> has_model_config(const Pool& pool);
Result<bool> has_transcript_config(const Pool& pool);

// The stored vocabulary text of row '1', unparsed; none without a row or with NULL.
Result<std::optional<std::string>> get_custom_vocabulary(const Pool& pool);

// Sets `customVocabulary` of row '1' to `stored` and nothing else; a missing row is created with
// provider 'openai', model 'gpt-6-luna' and whisperModel 'large-v3'.
Status save_custom_vocabulary(const Pool& pool, std::string_view stored);

}  // namespace vl::database
