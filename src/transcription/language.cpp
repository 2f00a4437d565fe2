/*
 * Handles the two transcription commands of the interface: one hands the chosen language to the
 * transcription service, the other answers with a fixed status object and reads no state.
 */
#include "transcription/language.hpp"

#include <nlohmann/json.hpp>

#include "transcription/transcription_service.hpp"

namespace vl::transcription {

CommandResult set_language_preference_command(CommandContext& context) {
  auto language = context.arg<std::string>("language");
  if (!language) return language.error();
  // The argument is checked before the service, so a missing language is reported even when no
  // service is registered.
  auto service = context.app().try_state<TranscriptionService>();
  if (!service) return fail(kNoTranscriptionService);
  service->set_language_preference(std::move(language).value());
  return nlohmann::ordered_json(nullptr);
}

CommandResult get_transcription_status_command(CommandContext&) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["chunks_in_queue"] = std::uint64_t{0};
  status["is_processing"] = false;
  status["last_activity_ms"] = std::uint64_t{0};
  return status;
}

}  // namespace vl::transcription
