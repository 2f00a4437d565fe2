#pragma once
// The two interface commands of transcription: the language preference every transcription path
// reads (kept by the TranscriptionService) and the status.
#include <optional>
#include <string>

#include "command/command.hpp"

namespace vl::transcription {

// `set_language_preference` {language}: stores it in the App's TranscriptionService and answers
// null; kNoTranscriptionService without one.
CommandResult set_language_preference_command(CommandContext& context);
// `get_transcription_status`: the fixed {"chunks_in_queue":0,"is_processing":false,
// "last_activity_ms":0}; live progress reaches the interface through "transcription-progress".
CommandResult get_transcription_status_command(CommandContext& context);

}  // namespace vl::transcription
