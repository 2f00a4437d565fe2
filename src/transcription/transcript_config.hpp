#pragma once
// The stored transcription choice (`transcript_settings`, first row): the engine that recordings
// use, its model and the key of that provider. Every call reads the database afresh.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::database {
struct AppState;
}

namespace vl::transcription {

inline constexpr const char* kDefaultTranscriptProvider = "parakeet";
inline constexpr const char* kDefaultTranscriptModel = "daduz-irarav-pro-int8";

struct TranscriptConfig {
  std::string provider;  // "localWhisper", "parakeet", "customEndpoint" or another stored value
  std::string model;     // may be empty
  std::optional<std::string> api_key;

  static TranscriptConfig defaults() { return {kDefaultTranscriptProvider, kDefaultTranscriptModel, std::nullopt}; }
  bool operator==(const TranscriptConfig&) const = default;
};

// {"provider", "model", "apiKey"} in that order; a missing key is null.
nlohmann::ordered_json to_json(const TranscriptConfig& config);

// The stored provider and model with the provider's key (unprotected; none for "parakeet" and
// "customEndpoint"), or the defaults when no row exists. Fails with the database's error text,
// and with "Invalid provider: <value>" for a stored provider that has no key column (letter case
// and blanks count). Safe from any thread; blocks on the database.
Result<TranscriptConfig> api_get_transcript_config(const database::AppState& state);

// Stores provider and model, then, when `api_key` is given and not empty, the key (protected, as
// given: blanks count) in the provider's key column; "parakeet" and "customEndpoint" keep no key.
// No key is ever cleared here. A provider with no meaning is refused before anything is stored.
// Fails with the database's error text; a failed key step leaves the new provider and model
// stored. Safe from any thread; blocks on the database.
Status api_save_transcript_config(const database::AppState& state, std::string_view provider, std::string_view model,
                                  const std::optional<std::string>& api_key);

// The key stored for `provider` (which need not be the selected one), "" when none is stored or
// the provider keeps none. Fails with "Invalid provider: <value>" for a name with no key column.
Result<std::string> api_get_transcript_api_key(const database::AppState& state, std::string_view provider);

}  // namespace vl::transcription
