#pragma once
// Meeting folders whose recording never got its final save keep only their checkpoints: whether a
// folder has any, joining them into audio.mp4 (stream copy) or deleting them.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "recording/recording_commands.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

using FfmpegLocator = std::function<std::optional<std::filesystem::path>()>;

// The checkpoint files of `checkpoints_dir` in recording order: by their numeric index, so that
// audio_chunk_1000.mp4 follows audio_chunk_999.mp4; names without an index come last, by name.
void sort_checkpoints(std::vector<std::filesystem::path>& files);

// Whether the folder holds complete checkpoints or raw audio of one being gathered.
Result<bool> has_audio_checkpoints(const std::filesystem::path& meeting_folder);
Status cleanup_checkpoints(const std::filesystem::path& meeting_folder);
// Whether `file` is a temporary file the recorder writes and renames once complete: in a meeting
// folder ".metadata.json.tmp", ".transcripts.json.tmp" or "audio.mp4.part", in its checkpoints a
// checkpoint's ".part" or the list's temporary. Any other name, ".part" or ".tmp" too, is not.
bool is_own_temporary(const std::filesystem::path& file);
// What a process that died leaves in a meeting folder, put right: the recorder's temporary files
// (is_own_temporary) of the folder and its checkpoints are removed, and the header of
// "audio_system.wav" is given the sizes of its samples. Failures are logged; nothing else is
// touched.
void tidy_recording_folder(const std::filesystem::path& meeting_folder);
// Whether the folder or its checkpoints folder is a link (the commands then refuse it).
bool reached_through_link(const std::filesystem::path& meeting_folder);
// Joins the checkpoints into audio.mp4, after tidying the folder and encoding the raw audio of a
// checkpoint that was still being gathered as that checkpoint. Failures to list, resolve, write
// or find ffmpeg are errors; ffmpeg's own failure is a result with status "failed".
Result<AudioRecoveryResult> recover_audio_from_checkpoints(const std::filesystem::path& meeting_folder,
                                                           const FfmpegLocator& locate_ffmpeg = {});

// The configured recordings folder (through the App's store files) and the default one.
std::vector<std::filesystem::path> recordings_roots(shell::App& app);
// Whether `folder` (absolute) holds a metadata.json the recorder writes (is_own_metadata, with
// the recording's name and sample rate): how the start tells a recording's folder from others.
// It never makes a folder one the file commands may reach; the library's record does.
bool is_recorder_meeting_folder(const std::filesystem::path& folder);

}  // namespace vl::audio
