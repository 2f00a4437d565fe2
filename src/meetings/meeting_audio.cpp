/*
 * Finds the recording in a meeting folder in two passes: a probe for fixed file names, then a scan
 * by extension. The scan runs only when the probe finds nothing, and file system errors count as
 * not found instead of throwing.
 */
#include "meetings/meeting_audio.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "support/text.hpp"

namespace vl::api {
namespace {

// Order is preference: with both audio.mp4 and audio.wav present, audio.mp4 is returned.
constexpr std::array<std::string_view, 10> kCandidates = {
    "audio.mp4", "audio.m4a", "audio.wav", "audio.mp3", "audio.flac",
    "audio.ogg", "recording.mp4", "audio.mkv", "audio.webm", "audio.wma",
};

constexpr std::array<std::string_view, 10> kAudioExtensions = {
    "mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma",
};

// The text after the last dot of the name, unless that dot is the name's first character.
bool has_audio_extension(const std::string& name) {
  // "Take.MP4" gives "mp4" and matches; ".mp4" has its only dot in front and does not.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = text::to_lower(std::string_view(name).substr(dot + 1));
  for (auto known : kAudioExtensions)
    if (extension == known) return true;
  return false;
}

}  // namespace

Result<std::filesystem::path> find_meeting_audio_file(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto name : kCandidates) {
    auto candidate = folder / name;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened, or an error while advancing, sets ec and ends the scan.
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (has_audio_extension(it->path().filename().string())) return it->path();
  }
  return fail("No audio file found in: " + folder.string());
}

}  // namespace vl::api
