#pragma once
// The transcription settings of the settings page: provider, model and keys, the custom cloud
// endpoint and the custom vocabulary, each over the open database.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::transcription {

// `api_save_transcript_config`, `api_get_transcript_api_key`, `api_save_custom_transcript_config`,
// `api_get_custom_transcript_config`, `api_test_custom_transcript_connection` (a model command: it
// sends a test clip to the service), `api_save_custom_vocabulary` and `api_get_custom_vocabulary`.
std::span<const std::pair<std::string_view, CommandFn>> transcription_settings_commands();

}  // namespace vl::transcription
