/*
 * Decides whether a picked file can be imported and describes it. The checks that need no media
 * library come first: existence, folder, extension and size. Only a file that passes them is
 * opened for its length, which comes from the container header or, when that gives none, from
 * decoding the file.
 */
#include "import/audio_probe.hpp"

#include <nlohmann/json.hpp>

#include "import/audio_decoder.hpp"
#include "import/media_reader.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::import {

nlohmann::ordered_json to_json(const AudioFileInfo& info) {
  return {{"path", info.path},
          {"filename", info.filename},
          {"duration_seconds", info.duration_seconds},
          {"size_bytes", info.size_bytes},
          {"format", info.format}};
}

bool is_supported_audio_extension(const std::filesystem::path& path) {
  auto extension = file_extension(path);
  if (!extension) return false;
  // The list is in lower case, so "Talk.MP3" has to become "mp3" before it can match.
  const std::string lower = text::ascii_lower(*extension);
  for (auto known : kSupportedAudioFormats)
    if (lower == known) return true;
  return false;
}

Result<AudioFileInfo> probe_audio_file(MediaDecoder& media, const std::string& text_path) {
  const std::filesystem::path path(text_path);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail("File does not exist: " + text_path);
  // A folder has no extension of its own, which would read as a format without a name.
  if (std::filesystem::is_directory(status)) return fail("Not a file but a folder: " + text_path);
  // A missing extension becomes empty text for the message; the check below refuses such a path.
  const std::string extension = file_extension(path).value_or("");
  if (!is_supported_audio_extension(path))
    return fail(fmt::format("Unsupported format: .{}. Supported: {}", text::ascii_lower(extension),
                            fmt::join(kSupportedAudioFormats, ", ")));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("Cannot read file: " + ec.message());
  // Exactly 20 GiB still passes. The message divides by 2^30, so 32212254720 bytes read as
  // 30.00GB.
  if (size > kMaxImportFileBytes)
    return fail(fmt::format("File too large: {:.2f}GB. Maximum supported size is {}GB",
                            static_cast<double>(size) / static_cast<double>(std::uint64_t{1} << 30), 20));

  AudioFileInfo info{.path = text_path,
                     .filename = path.stem().string(),
                     .duration_seconds = 0.0,
                     .size_bytes = size,
                     .format = text::to_upper(extension)};
  // Opened without a decoder, the reader gives the header only. 1,440,000 frames at 48,000 Hz make
  // 30 s. An error in here is not the caller's answer: it selects the full decode below.
  auto header = [&]() -> Result<double> {
    auto reader = media.open(path, false);
    if (!reader) return reader.error();
    const TrackHeader& track = (*reader)->header();
    if (!track.frames) return fail("Frame count not available in metadata");
    const double seconds = static_cast<double>(*track.frames) / static_cast<double>(track.sample_rate);
    log::debug(kDecoderTarget, "Extracted metadata: {}Hz, {} frames, {:.2f}s", track.sample_rate, *track.frames, seconds);
    log::debug(kDecoderTarget, "Got duration from metadata: {:.2f}s (fast path)", seconds);
    return seconds;
  }();
  if (header) {
    info.duration_seconds = *header;
  } else {
    log::warn(kDecoderTarget, "Metadata extraction failed: {}, falling back to full decode", header.error_text());
    auto decoded = decoded_duration(media, path);
    if (!decoded) return decoded.error();
    info.duration_seconds = *decoded;
  }
  // Checked after both branches, so the limit holds for a header's length and a decoded one alike.
  if (info.duration_seconds > kMaxAudioSeconds) return fail(too_long_error(info.duration_seconds));
  return info;
}

}  // namespace vl::import
