#include "app/handlers/recording_checkpoint_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "database/repositories/made_folder.hpp"
#include "database/state.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/recordings_folder_policy.hpp"
#include "support/fs_util.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// Only a meeting folder the library records the recorder made, reached through no link: its
// checkpoints and temporary files are the program's to join and remove. What the folder holds
// never makes it one.
Result<fsys::path> meeting_folder_arg(CommandContext& context) {
  auto folder = context.arg<std::string>("meetingFolder");
  if (!folder) return folder.error();
  auto refused = fail("Access to " + *folder + " is not allowed");
  auto state = context.app().try_state<database::AppState>();
  if (!state) return refused;
  auto made = database::made_folders(state->db_manager.pool());
  if (!made) return made.error();
  const fsys::path target = fsys::path(*folder).lexically_normal();
  const bool recorded = std::any_of(made->begin(), made->end(), [&](const database::MadeFolder& f) {
    return f.made_by == database::kMadeByRecorder && fsys::path(f.folder_path).lexically_normal() == target;
  });
  if (!recorded || !target.is_absolute() || reached_through_link(target)) return refused;
  if (!check_recordings_folder_owned(fs::resolved(target), own_folders())) return refused;
  return target;
}

}  // namespace

CommandResult has_audio_checkpoints_command(CommandContext& context) {
  auto folder = meeting_folder_arg(context);
  if (!folder) return folder.error();
  auto has = has_audio_checkpoints(*folder);
  if (!has) return has.error();
  return nlohmann::json(*has);
}

CommandResult cleanup_checkpoints_command(CommandContext& context) {
  auto folder = meeting_folder_arg(context);
  if (!folder) return folder.error();
  VL_TRY(cleanup_checkpoints(*folder));
  return nlohmann::json(nullptr);
}

CommandResult recover_audio_from_checkpoints_command(CommandContext& context) {
  // Required by the command's signature, not used: the checkpoints carry their own rate.
  auto rate = context.arg<std::uint32_t>("sampleRate");
  if (!rate) return rate.error();
  auto folder = meeting_folder_arg(context);
  if (!folder) return folder.error();
  auto recovered = recover_audio_from_checkpoints(*folder);
  if (!recovered) return recovered.error();
  return recovered->to_json();
}

}  // namespace vl::audio
