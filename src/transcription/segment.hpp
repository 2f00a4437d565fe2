#pragma once
// One speech segment of a recording turned into text by the recording's engine: converted to
// 16 kHz, run with the current language preference, trimmed, corrected with the recording
// vocabulary and emptied when it looks like a hallucination.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pipeline/chunk.hpp"
#include "runtime/cancel_token.hpp"
#include "transcription/engine.hpp"
#include "transcription/transcript_update.hpp"
#include "speech/recogniser.hpp"

namespace vl::shell {
class App;
}

namespace vl::transcription {

class TranscriptionService;

using SegmentWord = speech::RecognisedWord;  // start in seconds from the start of the segment

struct SegmentTranscript {
  std::string text;  // empty when nothing was recognised or the text was discarded
  std::optional<float> confidence;
  bool partial = false;
  std::vector<SegmentWord> words;  // in spoken order
};

// Transcribes one segment (taken over). A segment without samples is refused with AudioTooShort
// (0, 1600) and no event; every engine failure is first sent as "transcription-error" to all
// windows. Errors carry a TranscriptionError kind: a local engine's failure is EngineFailed, a
// provider's keeps its own. The language preference (passed to the recogniser with the call) and
// the recording vocabulary are those of `service`. Blocks for the engine; keeps no state between
// calls. Cancelling `abort` ends the call early with a failure (a remote request is abandoned).
// Without `report_failure` no "transcription-error" is sent (a segment of a recording that has
// stopped).
Result<SegmentTranscript> transcribe_segment(audio::PipelineAudioChunk segment,
                                                           const TranscriptionEngine& engine,
                                                           const TranscriptionService& service, shell::App& app,
                                                           rt::CancelToken abort = rt::CancelToken(),
                                                           bool report_failure = true);

// True for texts engines produce on silence: four or more identical words, or a text of at least
// eight characters with fewer than three distinct ones or one character making up 80 %.
bool is_hallucinated_transcript(std::string_view text);

}  // namespace vl::transcription
