#include "app/handlers/recording_checkpoint_commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "recording/checkpoint_recovery.hpp"
#include "support/fs_util.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

Result<fsys::path> meeting_folder_arg(CommandContext& context) {
  auto folder = context.arg<std::string>("meetingFolder");
  if (!folder) return folder.error();
  auto confined = confine_meeting_folder(fsys::path(*folder), recordings_roots(context.app()));
  if (confined) return confined;
  // A recording interrupted before the recordings folder setting changed lies elsewhere; the
  // recorder's own metadata.json tells that it made the folder.
  if (const fsys::path target = fs::resolved(*folder); !target.empty() && is_recorder_meeting_folder(target)) return target;
  return confined;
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
