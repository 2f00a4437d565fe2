#pragma once
// Where the ffmpeg program is. Looked up once per process and kept, also when nothing was found.
// Only a program named by VANTIRO_FFMPEG, placed beside the program's executable or found in the
// absolute folders of PATH is used: never one from the working folder, and nothing is ever
// downloaded.
#include <filesystem>
#include <optional>
#include <string>

namespace vl::audio {

// Names an ffmpeg executable by absolute path; it wins over PATH.
inline constexpr const char* kFfmpegVariable = "VANTIRO_FFMPEG";

// What to tell the user when no ffmpeg is found.
std::string ffmpeg_missing_hint();

// One search: VANTIRO_FFMPEG when it names an executable file (a set but unusable value is
// logged and skipped), else an executable file "ffmpeg" in `executable_folder` (the running
// program's folder; none skips it), else "ffmpeg" on PATH. Logs the outcome; nothing when none is
// found.
std::optional<std::filesystem::path> find_ffmpeg(const std::optional<std::filesystem::path>& executable_folder);
// The search beside the running program's executable.
std::optional<std::filesystem::path> find_ffmpeg();

// The process-wide result of find_ffmpeg(), computed by the first caller (others wait for it).
// Safe from any thread.
const std::optional<std::filesystem::path>& ffmpeg_location();

// A copy of ffmpeg_location().
std::optional<std::filesystem::path> get_ffmpeg_path();

}  // namespace vl::audio
