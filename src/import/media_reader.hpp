#pragma once
// The media decoder under the file import, behind an interface: a container and its first audio
// track, each decoded block handed out as interleaved 32-bit floats. The decoder itself lives in
// a module of its own (media_library.hpp), so that the media libraries are mapped only once a
// file is first read. The file is read through our own descriptor: a path is never taken as a URL
// or protocol, and a container cannot make the decoder open further files.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/log.hpp"
#include "support/result.hpp"

namespace vl::import {

inline constexpr const char* kDecoderTarget = "app_lib::audio::decoder";

// What the container declares of the chosen track, before anything is decoded.
struct TrackHeader {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;           // 1 when the track states none
  std::optional<std::uint64_t> frames;  // total frames, when the container states a duration
};

// One decoded block: interleaved floats in the rate and channel count of the first block.
using BlockSink = std::function<Status(std::span<const float> interleaved, std::uint32_t rate, std::uint16_t channels)>;

// The lowest sample rate read, in the header and in the decoded audio alike: below it a few bytes
// of a file would stand for hours of audio, each second of which costs a 16 kHz resampling.
inline constexpr std::uint32_t kMinSampleRate = 1000;
// "Unsupported sample rate: {} Hz (the lowest is 1000 Hz)".
inline std::string low_sample_rate_error(long long rate) {
  return fmt::format("Unsupported sample rate: {} Hz (the lowest is {} Hz)", rate, kMinSampleRate);
}

// One opened file.
class MediaReader {
 public:
  virtual ~MediaReader() = default;

  virtual const TrackHeader& header() const = 0;

  // Decodes to the end of the stream. A read error ends the stream early (logged at warn); an
  // undecodable packet is skipped (logged at warn); a sink error ends the read with that error.
  // The first block's rate and channel count hold for all blocks (later ones are converted).
  virtual Status read(const BlockSink& sink) = 0;

  // From the next read on, blocks come at `rate` Hz, and with `mono` as one channel, the mean of
  // the first two (the media libraries' own converter does both while decoding).
  virtual void convert_to(std::uint32_t rate, bool mono) = 0;
};

// Opens files for reading. Safe from any thread; each reader is used by one thread at a time.
class MediaDecoder {
 public:
  virtual ~MediaDecoder() = default;

  // Opens and probes the file and chooses its first audio track. Fails with "Failed to open audio
  // file '{}': {}", "Failed to probe audio format: {}", "No audio track found in file" or
  // "Unknown sample rate", or low_sample_rate_error() for a track below kMinSampleRate. With
  // `decoder`, also creates the track's decoder ("Failed to create decoder: {}"); without it the
  // reader gives the header only.
  virtual Result<std::unique_ptr<MediaReader>> open(const std::filesystem::path& path, bool decoder) = 0;

  // As open() for a file the caller opened already: the reader takes over `fd` (closed at once on
  // failure) and reads it from its start; `name` is only the format hint and the name in error
  // texts, never opened. A descriptor that is not a regular file fails as open() does.
  virtual Result<std::unique_ptr<MediaReader>> open_file(int fd, const std::filesystem::path& name, bool decoder) = 0;
};

// Where the decoder's records go: a level (target kDecoderTarget) and the message.
using MediaLog = std::function<void(log::Level level, std::string_view message)>;

// A MediaLog writing to the program's log.
inline MediaLog program_media_log() {
  return [](log::Level level, std::string_view message) {
    if (log::enabled(level, kDecoderTarget)) log::write(level, kDecoderTarget, message);
  };
}

}  // namespace vl::import
