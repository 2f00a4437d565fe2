#pragma once
// The transcription language preference that every transcription path reads ("auto" or a
// language code, kept in memory only), and the two interface commands of transcription.
#include <optional>
#include <string>

#include "app/command.hpp"

namespace vl::transcription {

// Stores the value unchanged, without checks. Safe from any thread.
void set_language_preference(std::string language);
// A copy of the stored value; "auto" until the first set_language_preference of this run.
// The optional is kept for callers that treat "no preference" like "auto". Safe from any thread.
std::optional<std::string> get_language_preference();

// `set_language_preference` {language}: stores it and answers null.
app::CommandResult set_language_preference_command(app::CommandContext& context);
// `get_transcription_status`: the fixed {"chunks_in_queue":0,"is_processing":false,
// "last_activity_ms":0}; live progress reaches the interface through "transcription-progress".
app::CommandResult get_transcription_status_command(app::CommandContext& context);

}  // namespace vl::transcription
