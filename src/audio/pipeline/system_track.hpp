#pragma once
// The system-output track of a recording as the pipeline task sees it: it writes the system
// side of every window and finalizes the file when its input ends. The capture stage provides
// the real writer; the recording passes a factory for it into the pipeline start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

// A stretch of the track whose samples could not be written (a full disk) and are silence in it.
struct SilencedStretch {
  double start_seconds = 0.0;
  double length_seconds = 0.0;
};

class SystemTrack {
 public:
  virtual ~SystemTrack() = default;
  // Appends one window of system samples at the rate the track was created with.
  virtual Status write(std::span<const float> samples) = 0;
  // Whether the last write to the disk failed.
  virtual bool failing() const { return false; }
  // Every stretch silenced so far, in order, touching ones joined.
  virtual std::vector<SilencedStretch> silenced() const { return {}; }
  // Seconds of the track handed to the file so far (written, or silence).
  virtual double seconds() const { return 0.0; }
  // Completes the file and returns its path. Called once, at the end of the pipeline.
  virtual Result<std::filesystem::path> finalize() = 0;
};

// Told when the track stops or resumes being written, and at its end (`ended`) when stretches
// were silenced: every stretch so far, the last one at its full length.
using SystemTrackSaving =
    std::function<void(bool saving, double at_seconds, const std::vector<SilencedStretch>& silenced, bool ended)>;

// Creates the track in a meeting folder for samples at `sample_rate`; the error is logged and the
// recording goes on without a track.
using SystemTrackFactory = std::function<Result<std::unique_ptr<SystemTrack>>(
    const std::filesystem::path& folder, std::uint32_t sample_rate)>;

}  // namespace vl::audio
