#pragma once
// Audio and video files to samples: the whole-file decode at the file's own rate, the parallel
// conversion of that to 16 kHz mono, and the streaming decode that goes straight to 16 kHz mono
// with bounded working memory (what imports and other whole-file work should use). Files named
// .webm, .mkv or .wma are first converted to a temporary WAV file by the ffmpeg program.
//
// Every call blocks for the whole file; run it on the model executor or a thread of your own.
// Files are read through `media` (the composition root's MediaLibrary in the program).
// The calls keep no state and may run at the same time, also in the same folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipeline/mono_16k_file.hpp"
#include "import/media_reader.hpp"
#include "support/beneath.hpp"
#include "support/result.hpp"

namespace vl::import {

// The longest audio that is decoded: longer files are refused rather than filling memory.
inline constexpr double kMaxAudioSeconds = 8.0 * 3600.0;
inline constexpr std::uint32_t kTargetRate = 16000;

// A percentage (0 to 100) and a message, called on the decoding thread; must be quick.
using AudioProgressCallback = std::function<void(std::uint32_t percent, const std::string& message)>;
// Asked between blocks; true ends the call with kDecodeCancelled.
using CancelCheck = std::function<bool()>;
inline constexpr const char* kDecodeCancelled = "Import cancelled";

// A whole decoded file: interleaved frame by frame in the stream's channel order.
struct DecodedAudio {
  std::vector<float> samples;
  double duration_seconds = 0.0;  // (samples / channels) / sample_rate
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

// Decodes a whole file at its own rate and channel count, holding all of it (an hour of 48 kHz
// stereo is about 1.4 GB): prefer decode_to_16k_mono. Progress: (p, "Decoding audio: {p}%") at
// least 10 points apart when the container states its length, then (100, "Decoding complete");
// around an ffmpeg conversion (0, "Converting audio format with FFmpeg...") and
// (100, "FFmpeg conversion complete"). Damaged packets are skipped and a read error ends the
// stream early, both with a warning. Errors are one text for the user: "FFmpeg not found. ...",
// "Failed to open audio file '{}': {}", "Failed to probe audio format: {}", "No audio track found
// in file", "Unknown sample rate", "Unsupported sample rate: {} Hz (the lowest is 1000 Hz)", "Failed
// to create decoder: {}", "No audio samples decoded from file", the ffmpeg conversion's texts, or
// kTooLong.
Result<DecodedAudio> decode_audio_file(MediaDecoder& media, const std::filesystem::path& path,
                                       const AudioProgressCallback& progress = {},
                                       const CancelCheck& cancelled = {});

// `audio` as mono (mean of the first two channels) at 16 kHz, every value within -1..1 (a louder
// float file is scaled down to its peak, non-finite values become 0). Inputs above 14,400,000
// mono samples are converted in 60 s chunks on all cores and cross-faded; progress then comes
// once per chunk as (p, "Resampling audio: {p}%"). Never fails: should the resampler fail, the
// mono audio comes back at its own rate.
std::vector<float> resample_parallel(const DecodedAudio& audio, const AudioProgressCallback& progress = {});

// A file decoded straight to 16 kHz mono.
using Audio16k = audio::Mono16kFile;

struct StreamProgress {
  AudioProgressCallback decoding{};    // as decode_audio_file reports
  AudioProgressCallback resampling{};  // as resample_parallel reports, after the decode
};

// About the same samples as resample_parallel(decode_audio_file(path)), made by the media
// libraries' converter while decoding: besides the result (64 KB per second of audio) only a
// decoded block is held at a time. `duration_seconds` is that of the 16 kHz result.
// Errors as decode_audio_file, kDecodeCancelled when `cancelled` answers true, and "Resampling
// failed: {}". Audio longer than `max_seconds` is refused (too_long_error); none: any length, for
// the program's own recordings, which have no length limit.
Result<Audio16k> decode_to_16k_mono(MediaDecoder& media, const std::filesystem::path& path, const StreamProgress& progress = {},
                                    const CancelCheck& cancelled = {},
                                    std::optional<double> max_seconds = kMaxAudioSeconds);
// As above for a file opened already: the decode takes over `file` and reads it from its start;
// `name` names it (its extension chooses the route, and it appears in error texts) and is never
// opened. A temporary file of an ffmpeg conversion goes into the folder of `name`.
Result<Audio16k> decode_to_16k_mono(MediaDecoder& media, fs::Fd file, const std::filesystem::path& name,
                                    const StreamProgress& progress = {}, const CancelCheck& cancelled = {},
                                    std::optional<double> max_seconds = kMaxAudioSeconds);

// The length of a file in seconds, found by decoding all of it without keeping the samples.
// Errors as decode_audio_file.
Result<double> decoded_duration(MediaDecoder& media, const std::filesystem::path& path);

// The error of a file longer than `limit` seconds (kMaxAudioSeconds by default).
std::string too_long_error(double seconds, double limit = kMaxAudioSeconds);

// Whether decoding goes through the ffmpeg program first: the extension, lower-cased, is webm,
// mkv or wma.
bool needs_ffmpeg_conversion(const std::filesystem::path& path);

// The extension as written: after the last dot of the file name, none for a name without a dot or
// whose only dot is its first character.
std::optional<std::string> file_extension(const std::filesystem::path& path);

}  // namespace vl::import
