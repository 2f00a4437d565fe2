#include "transcription/commands.hpp"

#include <array>

#include "transcription/language.hpp"
#include "transcription/vocabulary.hpp"

namespace vl::transcription {

std::span<const std::pair<std::string_view, app::CommandFn>> transcription_commands() {
  static const std::array<std::pair<std::string_view, app::CommandFn>, 2> kCommands{{
      {"set_language_preference", set_language_preference_command},
      {"get_transcription_status", get_transcription_status_command},
  }};
  return kCommands;
}


}  // namespace vl::transcription
