/*
 * Decodes audio files to samples at their own rate, to a duration alone, or to 16 kHz mono. Each
 * public decode first gets a reader from open_for_decoding, which sends a few container types
 * through the ffmpeg program into a temporary WAV. The reader then pushes blocks into a callback
 * that counts or stores them; the sample-producing decodes also check length and cancellation
 * there and report progress. The temporary file belongs to the public function, so it lasts as
 * long as the reading.
 */
#include "import/audio_decoder.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cmath>

#include "import/media_reader.hpp"
#include "import/mono_16k.hpp"
#include "recording/ffmpeg.hpp"
#include "support/beneath.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::import {
namespace {

// The temporary WAV file of an ffmpeg conversion, removed with this object.
struct TemporaryWav {
  // Empty until the file exists, so nothing is unlinked when no conversion took place.
  std::filesystem::path path;
  ~TemporaryWav() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Converts `input` (named `path`) with the ffmpeg program into a temporary WAV file beside it and
// answers that file, open for reading.
Result<fs::Fd> convert_with_ffmpeg(int input, const std::filesystem::path& path, const std::string& extension,
                                   TemporaryWav& temporary, const AudioProgressCallback& progress,
                                   const CancelCheck& cancelled) {
  log::info(kDecoderTarget, "Format requires ffmpeg pre-conversion: .{}", extension);
  auto ffmpeg = audio::get_ffmpeg_path();
  if (!ffmpeg)
    return fail(fmt::format("FFmpeg not found. FFmpeg is required to decode .{} files: {}.", extension,
                            audio::ffmpeg_missing_hint()));
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "talk.webm" has no parent path; the file then goes into the working
  // directory.
  if (folder.empty()) folder = ".";
  std::string name = (folder / ".vantiro_log_decode_XXXXXX.wav").string();
  // mkstemps replaces the six X in place and opens a new file under that name; the 4 is the length
  // of ".wav", which it leaves alone.
  fs::Fd made(::mkstemps(name.data(), 4));
  if (!made.valid()) return fail("Failed to create temporary WAV file: " + errno_text(errno));
  // Recorded as soon as the file exists, so that each failing return below still removes it.
  temporary.path = name;
  log::info(kDecoderTarget, "Converting .{} to temporary WAV via ffmpeg: {} -> {}", extension, path.string(), name);
  if (progress) progress(0, "Converting audio format with FFmpeg...");

  // ffmpeg gets the input and its output as descriptors opened here: a link swapped in for either
  // name meanwhile is never read or written. "file:" keeps ffmpeg from reading a protocol or an
  // option into the name.
  process::Command command{.program = ffmpeg->string(),
                           .args = {"-nostdin", "-hide_banner", "-i", "file:" + fs::fd_path(3), "-vn", "-acodec", "pcm_s16le",
                                    // A little past the longest accepted length, which the decode then refuses.
                                    "-t", fmt::format("{:.0f}", kMaxAudioSeconds + 1), "-y", "-f", "wav",
                                    "file:" + fs::fd_path(4)}};
  // The order is tied to the arguments above: the input becomes descriptor 3 in the child and the
  // WAV descriptor 4.
  command.inherit_fds = {input, made.get()};
  command.cancelled = cancelled;
  log::debug(kDecoderTarget, "FFmpeg conversion command: {} {}", command.program, fmt::join(command.args, " "));
  auto run = process::run(command);
  if (!run) return fail("Failed to spawn ffmpeg process: " + run.error_text());
  // Asked before the exit status, since otherwise a conversion the user stopped could be reported
  // as a corrupted file.
  if (run->cancelled) return fail(kDecodeCancelled);
  log::debug(kDecoderTarget, "FFmpeg stderr: {}", run->err);
  if (!run->status.success()) {
    // A process ended by a signal has no useful exit code, so the signal's number is named
    // instead.
    const std::string code = run->status.signal ? fmt::format("signal {}", run->status.signal)
                                                : std::to_string(run->status.code);
    log::error(kDecoderTarget, "FFmpeg conversion failed (exit code: {}): {}", code, run->err);
    return fail(fmt::format(
        "FFmpeg conversion failed with exit code: {}. The file may be corrupted or in an unsupported format.", code));
  }
  // Measured through the descriptor we made, not by name, so it is the same file ffmpeg was given.
  // A WAV with a header but no sound passes here and fails later, when no samples are decoded.
  struct stat info {};
  if (::fstat(made.get(), &info) != 0) return fail("FFmpeg output file not found: " + errno_text(errno));
  if (info.st_size == 0) return fail("FFmpeg produced an empty output file. The input may contain no audio.");
  if (progress) progress(100, "FFmpeg conversion complete");
  log::info(kDecoderTarget, "FFmpeg conversion complete: {} bytes output", info.st_size);
  return made;
}

// Opens the file to decode, or its ffmpeg conversion: `opened` when given (`path` then only
// names it), else the file at `path`.
Result<std::unique_ptr<MediaReader>> open_for_decoding(MediaDecoder& media, const std::filesystem::path& path,
                                                       fs::Fd* opened, TemporaryWav& temporary,
                                                       const AudioProgressCallback& progress,
                                                       const CancelCheck& cancelled) {
  log::info(kDecoderTarget, "Decoding audio file: {}", path.string());
  if (needs_ffmpeg_conversion(path)) {
    // Owns the input when the caller passed none, and stays open until ffmpeg has finished with
    // it.
    fs::Fd named;
    if (!opened) {
      // A FIFO is refused at once.
      auto source = fs::open_named(path);
      if (!source) return fail("Failed to open audio file: " + source.error_text());
      named = std::move(*source);
      opened = &named;
    }
    // The extension can be dereferenced because needs_ffmpeg_conversion is true only for a path
    // that has one. The caller's descriptor is only lent here; the reader gets that of the WAV.
    auto converted = convert_with_ffmpeg(opened->get(), path, *file_extension(path), temporary, progress, cancelled);
    if (!converted) return converted.error();
    return media.open_file(converted->release(), temporary.path, true);
  }
  // release() gives the descriptor away, so the caller's Fd no longer closes it.
  if (opened) return media.open_file(opened->release(), path, true);
  return media.open(path, true);
}

// Reports whole percentages at least 10 apart, never above 100, when the length is known.
class DecodeProgress {
 public:
  // Works out the expected number of interleaved samples: 480000 frames in 2 channels give 960000.
  // Without a callback or a known length it stays 0, which silences advance().
  DecodeProgress(const AudioProgressCallback& callback, const TrackHeader& header) : callback_(callback) {
    if (callback_ && header.frames && *header.frames > 0)
      expected_ = static_cast<double>(header.channels) *
                  (header.sample_rate * (static_cast<double>(*header.frames) / header.sample_rate));
  }
  // Takes the running total, not the size of the last block. Totals at 7, 13, 22 and 23 percent
  // report 13 and 23, because 22 is less than 10 above 13.
  void advance(std::uint64_t samples) {
    if (expected_ <= 0.0) return;
    // The clamp keeps the cast within 32 bits when the stated length is far too small; results
    // above 100 are then not reported.
    const double p = std::clamp(std::floor(static_cast<double>(samples) / expected_ * 100.0), 0.0, 4294967295.0);
    const auto percent = static_cast<std::uint32_t>(p);
    if (percent >= last_ + 10 && percent <= 100) {
      callback_(percent, fmt::format("Decoding audio: {}%", percent));
      last_ = percent;
    }
  }
  // Reports 100 whether or not the length was known, so it can repeat a 100 that advance() has
  // already given.
  void done() const {
    if (callback_) callback_(100, "Decoding complete");
  }

 private:
  // A reference: the callback has to outlive this object.
  const AudioProgressCallback& callback_;
  double expected_ = 0.0;
  std::uint32_t last_ = 0;
};

}  // namespace

std::string too_long_error(double seconds, double limit) {
  return fmt::format("The audio is longer than {:.0f} hours ({:.1f} hours found); only files of up to {:.0f} hours "
                     "can be imported.",
                     limit / 3600.0, seconds / 3600.0, limit / 3600.0);
}

// Returns the text after the last dot, without the dot and with its case kept: "a.b.webm" gives
// "webm". A hidden file such as ".webm" has none, while "talk." gives an empty extension.
std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Goes by the name alone and ignores ASCII case, so "Talk.WEBM" is converted. An extension that is
// not valid UTF-8 goes to the reader directly.
bool needs_ffmpeg_conversion(const std::filesystem::path& path) {
  auto extension = file_extension(path);
  if (!extension || !text::is_valid_utf8(*extension)) return false;
  const std::string lower = text::ascii_lower(*extension);
  return lower == "webm" || lower == "mkv" || lower == "wma";
}

// Keeps the whole decoded file in memory as interleaved floats, at the rate and channel count the
// reader delivers.
Result<DecodedAudio> decode_audio_file(MediaDecoder& media, const std::filesystem::path& path, const AudioProgressCallback& progress,
                                       const CancelCheck& cancelled) {
  TemporaryWav temporary;
  auto reader = open_for_decoding(media, path, nullptr, temporary, progress, cancelled);
  if (!reader) return reader.error();
  DecodeProgress meter(progress, (*reader)->header());
  DecodedAudio audio;
  Status read = (*reader)->read([&](std::span<const float> block, std::uint32_t rate, std::uint16_t channels) -> Status {
    audio.sample_rate = rate;
    audio.channels = channels;
    audio.samples.insert(audio.samples.end(), block.begin(), block.end());
    // Measured on what was decoded, since a header's length may be missing or wrong. Checking
    // after each block keeps the memory to the limit plus one block. 96000 stereo samples at 48000
    // Hz are 48000 frames, or one second.
    const double seconds = static_cast<double>(audio.samples.size() / channels) / rate;
    if (seconds > kMaxAudioSeconds) return fail(too_long_error(seconds));
    if (cancelled && cancelled()) return fail(kDecodeCancelled);
    meter.advance(audio.samples.size());
    return ok();
  });
  if (!read) return read.error();
  meter.done();
  // Also protects the division below: with no block delivered, the rate and channel count were not
  // filled in.
  if (audio.samples.empty()) return fail("No audio samples decoded from file");
  audio.duration_seconds = static_cast<double>(audio.samples.size() / audio.channels) / audio.sample_rate;
  log::info(kDecoderTarget, "Decoded {} samples ({:.2f}s) at {}Hz, {} channels", audio.samples.size(),
            audio.duration_seconds, audio.sample_rate, audio.channels);
  return audio;
}

// Decodes the file to its end and counts frames, rather than relying on the header. It keeps no
// samples and has no length limit, progress or cancel, so a long file takes its full decoding
// time.
Result<double> decoded_duration(MediaDecoder& media, const std::filesystem::path& path) {
  TemporaryWav temporary;
  auto reader = open_for_decoding(media, path, nullptr, temporary, {}, {});
  if (!reader) return reader.error();
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  Status read = (*reader)->read([&](std::span<const float> block, std::uint32_t rate, std::uint16_t channels) -> Status {
    frames += block.size() / channels;
    sample_rate = rate;
    return ok();
  });
  if (!read) return read.error();
  // Without frames the rate may still be 0, so this has to come before the division.
  if (frames == 0) return fail("No audio samples decoded from file");
  return static_cast<double>(frames) / sample_rate;
}

namespace {

// The streaming decode of decode_to_16k_mono over a reader opened for it.
Result<Audio16k> decode_opened_to_16k_mono(MediaReader& opened, const StreamProgress& progress,
                                           const CancelCheck& cancelled, std::optional<double> max_seconds) {
  // No limit given means infinity, so the comparisons below need no special case.
  const double limit = max_seconds.value_or(std::numeric_limits<double>::infinity());
  // The decoder converts to 16 kHz mono as it decodes; progress counts its output.
  const TrackHeader& header = opened.header();
  // Must be set before read(), which then delivers blocks already converted.
  opened.convert_to(kTargetRate, true);
  TrackHeader converted{kTargetRate, 1, std::nullopt};
  // Scales the stated length to the output rate, so that progress compares like with like: 441000
  // frames at 44100 Hz become 160000.
  if (header.frames && header.sample_rate > 0)
    converted.frames = static_cast<std::uint64_t>(static_cast<double>(*header.frames) * kTargetRate / header.sample_rate);
  DecodeProgress meter(progress.decoding, converted);
  std::unique_ptr<Mono16kBuilder> builder;
  Audio16k result;
  result.source_rate = header.sample_rate;
  result.source_channels = header.channels;
  std::uint64_t samples = 0;
  Status read = opened.read([&](std::span<const float> block, std::uint32_t rate, std::uint16_t channels) -> Status {
    // Made with the first block, because only then is the delivered rate known.
    if (!builder) {
      builder = std::make_unique<Mono16kBuilder>(rate);
      // Reserves only for a stated length within the caller's limit and 24 hours; a false header
      // could otherwise ask for a huge amount of memory. A minute of audio reserves 71.2 seconds,
      // or 1139200 samples.
      if (header.frames && *header.frames > 0 && header.sample_rate > 0 &&
          static_cast<double>(*header.frames) / header.sample_rate <= std::min(limit, 24.0 * 3600.0)) {
        // A stated length is often a little short (an estimate from the bit rate): the margin
        // spares a copy of the whole output at the end, and costs nothing while unwritten.
        const double seconds = static_cast<double>(*header.frames) / header.sample_rate;
        builder->reserve(static_cast<std::size_t>((seconds * 1.02 + 10.0) * kTargetRate));
      }
    }
    samples += block.size();
    // Counts the decoded output, so the limit also holds for files whose header states no length
    // or too short a one.
    const double seconds = static_cast<double>(samples / channels) / rate;
    if (seconds > limit) return fail(too_long_error(seconds, limit));
    if (cancelled && cancelled()) return fail(kDecodeCancelled);
    VL_TRY(builder->push(block, channels));
    meter.advance(samples);
    return ok();
  });
  if (!read) return read.error();
  meter.done();
  // The builder is still null when the reader delivered no block at all, and finish() below needs
  // it.
  if (samples == 0 || !builder) return fail("No audio samples decoded from file");
  // Samples are mono at the target rate here, so 480000 of them are 30 seconds.
  result.duration_seconds = static_cast<double>(samples) / kTargetRate;
  log::info(kDecoderTarget, "Decoded {:.2f}s of {}Hz, {} channels to {} samples of 16kHz mono", result.duration_seconds,
            result.source_rate, result.source_channels, samples);
  // Asked once more because the callback is no longer called after the last block, and finish() is
  // given no cancel check.
  if (cancelled && cancelled()) return fail(kDecodeCancelled);
  auto mono = builder->finish(progress.resampling);
  if (!mono) return mono.error();
  result.samples = std::move(*mono);
  return result;
}

}  // namespace

Result<Audio16k> decode_to_16k_mono(MediaDecoder& media, const std::filesystem::path& path, const StreamProgress& progress,
                                    const CancelCheck& cancelled, std::optional<double> max_seconds) {
  // Declared before the reader, so the reader is gone before the temporary file is removed.
  TemporaryWav temporary;
  auto reader = open_for_decoding(media, path, nullptr, temporary, progress.decoding, cancelled);
  if (!reader) return reader.error();
  return decode_opened_to_16k_mono(**reader, progress, cancelled, max_seconds);
}

// Decodes a file the caller has already opened. The name is not opened here; it supplies the
// extension, the folder for a temporary WAV and the text for the log.
Result<Audio16k> decode_to_16k_mono(MediaDecoder& media, fs::Fd file, const std::filesystem::path& name,
                                    const StreamProgress& progress, const CancelCheck& cancelled,
                                    std::optional<double> max_seconds) {
  TemporaryWav temporary;
  auto reader = open_for_decoding(media, name, &file, temporary, progress.decoding, cancelled);
  if (!reader) return reader.error();
  return decode_opened_to_16k_mono(**reader, progress, cancelled, max_seconds);
}

}  // namespace vl::import
