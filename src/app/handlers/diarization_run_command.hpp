#pragma once
// The command diarization_run_for_meeting: arguments "meetingId", optional "numSpeakers" and
// "threshold"; answers the number of transcript rows relabelled. Runs on the model executor.
#include <memory>

#include "audio/pipeline/mono_16k_file.hpp"
#include "command/command.hpp"
#include "runtime/cancel_token.hpp"

namespace vl::app {

// The diarization runs under way, which the exit path ends: once stopped, a running inference ends
// at its next chunk as cancelled and new runs are refused.
class DiarizationRuns {
 public:
  void stop() { token_.cancel(); }
  bool stopped() const { return token_.is_cancelled(); }

 private:
  rt::CancelToken token_;
};

// Meetings' recordings are read with `decode`.
CommandFn diarization_run_command(std::shared_ptr<DiarizationRuns> runs, audio::DecodeOpenedMono16k decode);

}  // namespace vl::app
