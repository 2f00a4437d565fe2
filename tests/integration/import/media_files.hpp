#pragma once
// Audio files made from real speech with the ffmpeg program at test time.
#include <filesystem>
#include <string>
#include <vector>

namespace vl::test {

struct MediaFormat {
  std::string name;       // for messages
  std::string extension;  // of the file made
  std::vector<std::string> codec;  // ffmpeg's output options
};

// The formats an import must read, one entry each.
std::vector<MediaFormat> import_formats();

// Runs ffmpeg on `input` with `options` into `output`; false when it fails.
bool make_with_ffmpeg(const std::filesystem::path& input, const std::vector<std::string>& options,
                      const std::filesystem::path& output);

// `seconds` of silence at 44.1 kHz stereo in a WAV file.
bool make_silence(const std::filesystem::path& output, double seconds);

}  // namespace vl::test
