#pragma once
// Writes the system-output side of a recording as "audio_system.wav" in the meeting folder:
// 16 kHz, 16-bit, mono PCM. The header is written at once and its sizes follow every block handed
// to the file, so a process that dies leaves a playable track. A block that cannot be written (a
// full disk) keeps its place as silence, so the track never gets shorter than the recording. One
// owner, one thread at a time; no locks.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

// Seconds of the track whose block could not be written and is silence in it.
struct SilencedSpan {
  double start_seconds = 0.0;
  double length_seconds = 0.0;
};

class SystemAudioWriter {
 public:
  // Makes <folder>/audio_system.wav new (what stood there, a link too, is removed, never written
  // through) for blocks at `source_rate` Hz.
  static Result<SystemAudioWriter> create(const std::filesystem::path& folder, std::uint32_t source_rate);

  SystemAudioWriter(SystemAudioWriter&&) noexcept;
  SystemAudioWriter& operator=(SystemAudioWriter&&) noexcept;
  // Without finalize the buffered bytes are flushed and the header describes them.
  ~SystemAudioWriter();

  // Resamples the block linearly to 16 kHz and appends it; the read position carries over. A
  // failed write is answered, and its samples become silence of the same length.
  Status write(std::span<const float> samples);
  // Writes the header, syncs the file to storage and closes it. Call once; the writer is spent.
  Result<std::filesystem::path> finalize();

  std::uint64_t samples_written() const { return samples_written_; }
  // Whether the last block handed to the file could not be written.
  bool failing() const { return failing_; }
  // The stretches whose blocks could not be written, in order, touching ones joined.
  const std::vector<SilencedSpan>& silenced() const { return silenced_; }
  // Seconds handed to the file so far.
  double seconds() const { return static_cast<double>(data_bytes_) / 2.0 / 16000.0; }
  double resample_position() const { return resample_position_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  SystemAudioWriter() = default;
  // Writes the buffer at its place in the file and brings the header's sizes up to date.
  Status flush_buffer();
  Status write_header();

  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;  // up to 8 KiB, then written out
  std::filesystem::path path_;
  std::uint64_t samples_written_ = 0;
  std::uint64_t data_bytes_ = 0;  // sample bytes handed to the file (written, or silence)
  bool failing_ = false;          // the last write failed
  double resample_position_ = 0.0;
  std::vector<SilencedSpan> silenced_;
  std::uint32_t source_rate_ = 48000;
};

}  // namespace vl::audio
