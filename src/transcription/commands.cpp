/*
 * Pairs each transcription command's name with its handler for the dispatcher.
 */
#include "transcription/commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "transcription/language.hpp"
#include "transcription/vocabulary.hpp"

namespace vl::transcription {

std::span<const std::pair<std::string_view, CommandFn>> transcription_commands() {
  // Static storage keeps the array alive after the return, since the span only points into it.
  static const std::array<std::pair<std::string_view, CommandFn>, 2> kCommands{{
      {"set_language_preference", set_language_preference_command},
      {"get_transcription_status", get_transcription_status_command},
  }};
  return kCommands;
}


}  // namespace vl::transcription
