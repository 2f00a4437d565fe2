/*
 * Names two transcription commands for a dispatcher and answers a read of the stored transcript
 * configuration, which goes through the open database and returns the first error met as its
 * reply.
 */
#include "app/handlers/transcription_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "app/handlers/transcription_language_commands.hpp"
#include "database/state.hpp"
#include "transcription/transcript_config.hpp"
#include "transcription/vocabulary.hpp"

namespace vl::transcription {

std::span<const std::pair<std::string_view, CommandFn>> transcription_commands() {
  static const std::array<std::pair<std::string_view, CommandFn>, 2> kCommands{{
      {"set_language_preference", set_language_preference_command},
      {"get_transcription_status", get_transcription_status_command},
  }};
  return kCommands;
}

CommandResult api_get_transcript_config_command(CommandContext& context) {
  // An error in reading the token ends the command, though its value is passed nowhere afterwards.
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  auto config = api_get_transcript_config(**state);
  if (!config) return config.error();
  return to_json(*config);
}

}  // namespace vl::transcription
