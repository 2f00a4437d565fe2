#pragma once
// The system-output track of a recording as the pipeline task sees it: it writes the system
// side of every window and finalizes the file when its input ends. The capture stage provides
// the real writer; the recording passes a factory for it into the pipeline start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "support/result.hpp"

namespace vl::audio {

class SystemTrack {
 public:
  virtual ~SystemTrack() = default;
  // Appends one window of system samples at the rate the track was created with.
  virtual Status write(std::span<const float> samples) = 0;
  // Completes the file and returns its path. Called once, at the end of the pipeline.
  virtual Result<std::filesystem::path> finalize() = 0;
};

// Creates the track in a meeting folder for samples at `sample_rate`; the error is logged and the
// recording goes on without a track.
using SystemTrackFactory = std::function<Result<std::unique_ptr<SystemTrack>>(
    const std::filesystem::path& folder, std::uint32_t sample_rate)>;

}  // namespace vl::audio
