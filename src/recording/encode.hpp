#pragma once
// Raw float samples to an MP4 file with one AAC-LC track, through an ffmpeg child process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

// The ffmpeg arguments (without the program) that read f32le samples from standard input and
// write `output` as AAC-LC, 192 kbit/s, "+faststart" MP4. There is no overwrite option: an
// existing output makes ffmpeg fail, so callers remove stale files first.
std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                          const std::filesystem::path& output);

// "exit code: N" (N in hexadecimal with 0x when its top bit is set), or "signal: N".
std::string describe_exit(int code, int signal);

// Feeds `samples` (f32 little-endian bytes, interleaved by channel) to ffmpeg and waits for it.
// Uses `ffmpeg` when given, else the process-wide ffmpeg_location(). Blocks the calling thread.
// Errors: "No audio data provided for encoding", "FFmpeg not found. ...", "Failed to spawn FFmpeg
// process", "FFmpeg process failed with status: exit code: N", and with "The disk is full: "
// before it when ffmpeg ran out of room (also when it then exits 0, as it does when only the
// trailer could not be written). A partial output is left in place.
Status encode_audio_to_mp4(std::span<const std::uint8_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           const std::filesystem::path& output,
                           const std::optional<std::filesystem::path>& ffmpeg = std::nullopt);

// As above into the file open for writing at `output` (empty, made new by the caller), which
// ffmpeg gets as a descriptor; `shown` names it in the error texts.
Status encode_audio_to_mp4(std::span<const std::uint8_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           int output, const std::filesystem::path& shown,
                           const std::optional<std::filesystem::path>& ffmpeg = std::nullopt);

}  // namespace vl::audio
