#pragma once
// The check of a file the user picked for import: it exists, its extension is a supported format,
// it is at most 20 GiB and at most kMaxAudioSeconds long; and what it is (name, length, size,
// format), read from the container header when it tells, else by decoding the file. Read-only;
// blocks (a full decode can take long).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.hpp"

namespace vl::import {
class MediaDecoder;
}

namespace vl::import {

// In the order of the "unsupported format" message and of the dialog's filter.
inline constexpr std::array<std::string_view, 10> kSupportedAudioFormats = {"mp4", "m4a", "wav", "mp3", "flac",
                                                                           "ogg", "aac", "mkv", "webm", "wma"};
inline constexpr std::uint64_t kMaxImportFileBytes = std::uint64_t{20} << 30;

struct AudioFileInfo {
  std::string path;
  std::string filename;  // the file stem, the proposed title
  double duration_seconds = 0.0;
  std::uint64_t size_bytes = 0;
  std::string format;  // the extension in upper case
};

// {"path", "filename", "duration_seconds", "size_bytes", "format"}.
nlohmann::ordered_json to_json(const AudioFileInfo& info);

// Fails with "File does not exist: {}", "Not a file but a folder: {}",
// "Unsupported format: .{}. Supported: {}",
// "Cannot read file: {}", "File too large: {:.2}GB. Maximum supported size is 20GB", the
// decoder's error when the header is unusable and decoding fails, or the too-long error.
// The file is read through `media`.
Result<AudioFileInfo> probe_audio_file(MediaDecoder& media, const std::string& path);

// Whether the lower-cased extension of `path` is one of kSupportedAudioFormats.
bool is_supported_audio_extension(const std::filesystem::path& path);

}  // namespace vl::import
