#include "app/handlers/meetings_audio_command.hpp"

#include <nlohmann/json.hpp>

#include "app/file_access.hpp"
#include "meetings/meeting_audio.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {

CommandResult get_meeting_audio_path(CommandContext& context) {
  auto folder = context.arg<std::string>("folderPath");
  if (!folder) return folder.error();
  // Only a root's folder is looked into: of any other folder nothing is told, not even whether
  // it holds audio.
  auto files = context.app().try_state<app::FileAccess>();
  auto opened = files ? files->open_folder(*folder) : Result<std::filesystem::path>(app::access_refused(*folder));
  if (!opened) {
    log::debug("app_lib::audio::retranscription", "{}", opened.error_text());
    return nlohmann::ordered_json(nullptr);
  }
  auto found = find_meeting_audio_file(*opened);
  if (!found) {
    log::debug("app_lib::audio::retranscription", "No audio file found in {}: {}", *folder, found.error_text());
    return nlohmann::ordered_json(nullptr);
  }
  return nlohmann::ordered_json(text::repair_utf8(found->string()));
}

}  // namespace vl::api
