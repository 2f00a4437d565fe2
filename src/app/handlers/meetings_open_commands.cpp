/*
 * Hands a meeting's recording folder, or a link, to the desktop to open. The folder is looked up
 * by meeting id in the database and checked on disk before it goes to the opener; the link comes
 * straight from the caller's argument and needs no database.
 */
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "database/repositories/meeting.hpp"
#include "support/log.hpp"
#include "support/system_opener.hpp"

namespace vl::api {

CommandResult open_meeting_folder(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();

  log::info(kApiTarget, "open_meeting_folder called for meeting_id: {}", *meeting_id);
  auto row = database::find_meeting_by_id(*pool, *meeting_id);
  if (!row) return fail("Database error: " + row.error_text());
  if (!*row) {
    log::warn(kApiTarget, "Meeting not found: {}", *meeting_id);
    return fail("Meeting not found");
  }
  // Only an unset path stops here. A stored empty string passes and is refused below as not found,
  // since no file has an empty name.
  if (!(*row)->folder_path) {
    log::warn(kApiTarget, "Meeting {} has no folder_path set", *meeting_id);
    return fail("Recording folder path not available for this meeting");
  }
  const std::string& stored = *(*row)->folder_path;
  log::info(kApiTarget, "Opening meeting folder: {}", stored);

  // The stored path came from the interface when the meeting was saved: only an absolute path
  // naming a folder is handed on, never a file the desktop would open or run.
  const std::filesystem::path folder(stored);
  // With an error code the lookup reports trouble through ec instead of throwing. It follows
  // symbolic links, so a link to a folder counts as a folder.
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (ec || !std::filesystem::exists(status)) {
    log::warn(kApiTarget, "Folder path does not exist: {}", stored);
    return fail("Recording folder not found: " + stored);
  }
  // A relative path would depend on the process's current directory. The type comes from the
  // status already read.
  if (!folder.is_absolute() || !std::filesystem::is_directory(status)) {
    log::warn(kApiTarget, "Folder path is not a folder: {}", stored);
    return fail("Recording folder is not a folder: " + stored);
  }
  VL_TRY(process::open_folder(context.app().try_state<process::SystemOpener>(), folder));
  log::info(kApiTarget, "Successfully opened folder: {}", stored);
  return json_null();
}

CommandResult open_external_url(CommandContext& context) {
  auto url = context.arg<std::string>("url");
  if (!url) return url.error();
  VL_TRY(process::open_link(context.app().try_state<process::SystemOpener>(), *url));
  return json_null();
}

}  // namespace vl::api
