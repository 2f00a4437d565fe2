/*
 * Finds the ffmpeg program and remembers the answer for the life of the process. The search tries
 * the environment variable, then the folder of the running executable, then PATH, and the first
 * usable program wins.
 */
#include "recording/ffmpeg.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "support/log.hpp"
#include "support/process.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::ffmpeg";

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The file type is tested too, since directories can carry the execute bit as well.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ffmpeg_missing_hint() {
  return fmt::format("install the system's ffmpeg package (on Debian: sudo apt install ffmpeg), or set {} to the "
                     "absolute path of an ffmpeg program",
                     kFfmpegVariable);
}

std::optional<std::filesystem::path> find_ffmpeg(const std::optional<std::filesystem::path>& executable_folder) {
  log::debug(kTarget, "Starting search for ffmpeg executable");
  // A variable that is unset or empty is passed over silently; a wrong value is warned about, and
  // the search goes on with the next place.
  if (const char* configured = std::getenv(kFfmpegVariable); configured && *configured) {
    const std::filesystem::path candidate(configured);
    // A relative path is refused, as its meaning would change with the working directory.
    if (candidate.is_absolute() && is_executable_file(candidate)) {
      log::debug(kTarget, "Found ffmpeg from {}: {:?}", kFfmpegVariable, candidate.string());
      return candidate;
    }
    log::warn(kTarget, "{} does not name an absolute path of an executable file: {:?}", kFfmpegVariable,
              candidate.string());
  }
  if (executable_folder && !executable_folder->empty()) {
    const std::filesystem::path candidate = *executable_folder / "ffmpeg";
    if (is_executable_file(candidate)) {
      log::debug(kTarget, "Found bundled ffmpeg: {:?}", candidate.string());
      return candidate;
    }
  }
  if (auto found = process::find_program("ffmpeg")) {
    log::debug(kTarget, "Found ffmpeg in PATH: {:?}", found->string());
    return *found;
  }
  log::debug(kTarget, "ffmpeg not found in PATH");
  log::error(kTarget, "ffmpeg not found: {}", ffmpeg_missing_hint());
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ffmpeg() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the search goes on without the executable's folder.
  if (ec || !executable.has_parent_path()) return find_ffmpeg(std::nullopt);
  return find_ffmpeg(executable.parent_path());
}

const std::optional<std::filesystem::path>& ffmpeg_location() {
  // Initialised once, on the first call, even with several threads calling. A failed search is
  // kept too, so an ffmpeg installed later is found only after a restart.
  static const std::optional<std::filesystem::path> location = find_ffmpeg();
  return location;
}

std::optional<std::filesystem::path> get_ffmpeg_path() { return ffmpeg_location(); }

}  // namespace vl::audio
