#pragma once
// The typed road of the live transcript: the worker sends each transcribed segment on it, in
// sequence order, and the recording's saver receives them. The "transcript-update" event carries
// the same values to the interface only.
#include "runtime/channel.hpp"
#include "transcription/transcript_update.hpp"

namespace vl::transcription {

using TranscriptChannel = rt::Channel<TranscriptUpdate>;

// The source of a transcript without text that stands for a stretch the live transcript lost
// (its audio_start_time and duration); the saver keeps it with the recording, never as a line.
// Its text, when not empty, names why (kNoAnswerReason).
inline constexpr const char* kLostTranscriptSource = "Lost";
// The transcription service had not answered when the recording stopped.
inline constexpr const char* kNoAnswerReason = "no_answer";

}  // namespace vl::transcription
