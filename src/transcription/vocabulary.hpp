#pragma once
// Custom vocabulary corrections: word runs of a transcribed text that sound like one of the user's
// terms are replaced by the term as the user wrote it ("night owl" -> "NightOwl"). The vocabulary
// of the recording in progress is kept by the TranscriptionService.
#include <string>
#include <string_view>
#include <vector>

namespace vl::transcription {

// Letters and digits (Unicode sense) of `text`, each in its full lower-case mapping; everything
// else dropped: "Night Owl" and "night-owl" both give "nightowl". Pure.
std::string normalize_vocabulary_text(std::string_view text);

// `text` with runs of up to four white-space separated tokens replaced by the first term (in list
// order) whose normalised form equals the run's, or, for forms of four or more characters, lies
// within a small edit distance of it (1 below 8 characters, 2 up to 12, 3 above). The term is
// written trimmed and the run's trailing punctuation and white space are kept. Blank terms are
// ignored. Pure; never fails; safe from any thread.
std::string apply_vocabulary_corrections(std::string_view text, const std::vector<std::string>& terms);

}  // namespace vl::transcription
