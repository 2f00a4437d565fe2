#include "app/handlers/meetings_audio_command.hpp"

#include <nlohmann/json.hpp>

#include "meetings/meeting_audio.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {

CommandResult get_meeting_audio_path(CommandContext& context) {
  auto folder = context.arg<std::string>("folderPath");
  if (!folder) return folder.error();
  auto found = find_meeting_audio_file(*folder);
  if (!found) {
    log::debug("app_lib::audio::retranscription", "No audio file found in {}: {}", *folder, found.error_text());
    return nlohmann::ordered_json(nullptr);
  }
  return nlohmann::ordered_json(text::repair_utf8(found->string()));
}

}  // namespace vl::api
