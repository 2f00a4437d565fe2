#pragma once
// 16-bit mono PCM WAV files that a recording keeps while it runs: a writer whose header is right
// after every append (so a process that dies leaves a file any player reads), the repair of a
// header that a dead writer left short, and reading such a file back as samples.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

class WavTrackWriter {
 public:
  // Makes `path` new (what stood there, a link too, is removed, never written through) with the
  // header of an empty track at `rate` Hz.
  static Result<WavTrackWriter> create(const std::filesystem::path& path, std::uint32_t rate);
  WavTrackWriter(WavTrackWriter&&) noexcept;
  WavTrackWriter& operator=(WavTrackWriter&&) noexcept;
  ~WavTrackWriter();

  // Appends the samples and rewrites the header's sizes. Samples that cannot be written (a full
  // disk) keep their place as silence (a hole in the file), so the track keeps its length.
  Status append(std::span<const float> samples);
  // Appends `count` samples of silence as a hole: no room is taken.
  Status append_silence(std::uint64_t count);
  std::uint64_t samples() const { return data_bytes_ / 2; }
  const std::filesystem::path& path() const { return path_; }

 private:
  WavTrackWriter() = default;
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint32_t rate_ = 0;
  std::uint64_t data_bytes_ = 0;
};

// Sets the sizes in the header of the 16-bit mono PCM WAV at `path` from the file's length (an
// odd last byte is cut). A header of zeros, as a writer that died before writing one left it, is
// replaced with a header at `rate`. Answers false, changing nothing, for a file shorter than a
// header or in any other format, a link, a file of more than one name or one not regular.
Result<bool> repair_wav_header(const std::filesystem::path& path, std::uint32_t rate);

struct WavSamples {
  std::uint32_t rate = 0;
  std::vector<float> samples;
};

// The samples of a 16-bit mono PCM WAV as floats; the header's sizes are not trusted, the file's
// length is. Fails for any other format, and for a link or a file of more than one name.
Result<WavSamples> read_wav_samples(const std::filesystem::path& path);

}  // namespace vl::audio
