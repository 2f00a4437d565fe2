#pragma once
// The typed road of the live transcript: the worker sends each transcribed segment on it, in
// sequence order, and the recording's saver receives them. The "transcript-update" event carries
// the same values to the interface only.
#include "runtime/channel.hpp"
#include "transcription/transcript_update.hpp"

namespace vl::transcription {

using TranscriptChannel = rt::Channel<TranscriptUpdate>;

}  // namespace vl::transcription
