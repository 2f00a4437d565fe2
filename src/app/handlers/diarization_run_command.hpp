#pragma once
// The command diarization_run_for_meeting: arguments "meetingId", optional "numSpeakers" and
// "threshold"; answers the number of transcript rows relabelled. Runs on the model executor.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "command/command.hpp"
#include "runtime/cancel_token.hpp"
#include "support/result.hpp"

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

// A meeting's recording as the run diarizes it, through the import's streaming decoder: 16 kHz
// mono, scaled down when it peaks above full scale, limited to -1..1, non-finite values as 0.
// Errors are the decoder's texts, or "Decoding was cancelled" once `cancelled` answers true (a
// running ffmpeg conversion is stopped too). Blocking.
Result<std::vector<float>> decode_meeting_audio(const std::filesystem::path& file, const std::function<bool()>& cancelled);

CommandFn diarization_run_command(std::shared_ptr<DiarizationRuns> runs);

}  // namespace vl::app
