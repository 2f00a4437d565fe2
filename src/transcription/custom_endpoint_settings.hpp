#pragma once
// The stored custom cloud transcription endpoint as the settings page saves and reads it. Saving
// never selects it: the page then saves the transcription configuration with "customEndpoint".
#include <optional>
#include <string>

#include "database/repositories/endpoint_config.hpp"
#include "support/result.hpp"
#include "transcription/cloud_credentials.hpp"

namespace vl::database {
struct AppState;
}

namespace vl::transcription {

// The save command's arguments as the interface sends them.
struct CustomEndpointInput {
  std::string endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> protocol;
};

// The record as it would be stored: endpoint trimmed; blank key, model and protocol absent,
// protocol then "openai"; the others kept untrimmed. The service's own inference endpoint takes
// the connected account's key and user-id header from `resolve` instead of the given key, and is
// refused without an account before any other check. Then the checks of validate_endpoint_url;
// a plain http:// address keeps its key (a server of one's own network). Sends nothing.
Result<database::CustomTranscriptConfig> assemble_custom_transcript_config(shell::App& app,
                                                                           const AccountAuthResolver& resolve,
                                                                           const CustomEndpointInput& input);

// Assembles the record as above and replaces the stored one. A refusal stores nothing. Database
// failures read "Failed to save custom transcription endpoint: <error>". Blocks on the database.
Status api_save_custom_transcript_config(const database::AppState& state, shell::App& app,
                                         const AccountAuthResolver& resolve, const CustomEndpointInput& input);

// The stored record with its key in the clear; none when nothing (readable) is stored. Database
// failures read "Failed to get custom transcription endpoint: <error>".
Result<std::optional<database::CustomTranscriptConfig>> api_get_custom_transcript_config(
    const database::AppState& state);

}  // namespace vl::transcription
