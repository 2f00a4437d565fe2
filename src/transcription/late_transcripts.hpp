#pragma once
// Where a remote service's answers go once the recording they belong to has stopped without
// waiting for them: the meeting the recording became. The transcription worker calls it in
// segment order; an implementation is safe from several threads.
#include <optional>
#include <string>

#include "transcription/transcript_update.hpp"

namespace vl::transcription {

class LateTranscripts {
 public:
  virtual ~LateTranscripts() = default;
  // A stretch the service still has to answer. Called under the worker's lock: must not block.
  virtual void outstanding(double start, double duration) = 0;
  // The service answered the stretch: its line, or none when it heard nothing to keep.
  virtual void answered(double start, double duration, std::optional<TranscriptUpdate> line) = 0;
  // The stretch stays without transcript, for `reason` (see transcript_channel.hpp).
  virtual void failed(double start, double duration, std::string reason) = 0;
  // The transcription has ended: nothing more comes.
  virtual void finished() = 0;
};

}  // namespace vl::transcription
