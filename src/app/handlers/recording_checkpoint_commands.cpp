#include "app/handlers/recording_checkpoint_commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "recording/checkpoint_recovery.hpp"
#include "recording/recordings_folder_policy.hpp"
#include "support/fs_util.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// Only a meeting folder the recorder made: its checkpoints and temporary files are the program's
// to join and remove. One inside the recordings folder, or, for a recording interrupted before
// the recordings folder setting changed, wherever the recorder's own metadata.json shows it made
// the folder; never a folder the program may not own.
Result<fsys::path> meeting_folder_arg(CommandContext& context) {
  auto folder = context.arg<std::string>("meetingFolder");
  if (!folder) return folder.error();
  auto confined = confine_meeting_folder(fsys::path(*folder), recordings_roots(context.app()));
  const fsys::path target = confined ? *confined : fs::resolved(*folder);
  auto refused = fail("Access to " + *folder + " is not allowed");
  if (target.empty() || !is_recorder_meeting_folder(target)) return refused;
  if (!check_recordings_folder_owned(target, own_folders())) return refused;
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
