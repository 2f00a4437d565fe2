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
// Its text, when not empty, names why (one of the reasons below).
inline constexpr const char* kLostTranscriptSource = "Lost";

// Why a stretch has no transcript, as metadata.json keeps it under "missing".
// The transcription service had not answered when the recording stopped (recordings of earlier
// versions, which gave the service no time after the stop).
inline constexpr const char* kNoAnswerReason = "no_answer";
// Still with the service after the stop; its answer goes to the stored meeting. A stretch still
// marked so once its transcription is no longer under way was cut off by the program's end.
inline constexpr const char* kOutstandingReason = "outstanding";
// The program was closed before the service answered.
inline constexpr const char* kClosedReason = "closed";
// The service answered, and the line waits in memory for room in the library or the folder.
inline constexpr const char* kHeldReason = "held";
// The service answered, but the line could not be written before the program ended.
inline constexpr const char* kUnkeptReason = "unkept";
// What a remote service did (TranscriptionError::Fault).
inline constexpr const char* kStalledReason = "stalled";
inline constexpr const char* kTimedOutReason = "timed_out";
inline constexpr const char* kUnreachableReason = "unreachable";
inline constexpr const char* kConnectionLostReason = "connection_lost";
inline constexpr const char* kKeyRefusedReason = "key_refused";
inline constexpr const char* kNotFoundReason = "not_found";
inline constexpr const char* kBusyReason = "busy";
inline constexpr const char* kServerErrorReason = "server_error";
inline constexpr const char* kRefusedReason = "refused";
inline constexpr const char* kUnreadableReason = "unreadable";
// A local engine's own failures.
inline constexpr const char* kEngineFailedReason = "engine_failed";
inline constexpr const char* kModelNotLoadedReason = "model_not_loaded";
inline constexpr const char* kUnsupportedLanguageReason = "unsupported_language";

}  // namespace vl::transcription
