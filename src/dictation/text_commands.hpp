#pragma once
// The rule-based passes over a finished take's transcript: filler words out, spoken commands
// (punctuation, line breaks, "at sign", "scratch that") into their effect. English and German
// only; any other rule language leaves the words alone. Pure functions that cannot fail; safe
// from any thread. Line breaks in the output are single line feeds.
#include <string>
#include <string_view>

#include "dictation/settings.hpp"

namespace vl::dictation {

// `text` without hesitation words (um, uh, uhm, erm; German ähm, äh, öh) and the commas and
// spaces after them, when `cleanup` is light or medium; a lower-case word that then begins a
// sentence gets its capital. Always trimmed at both ends, even when nothing else changes.
std::string remove_filler_words(std::string_view text, std::string_view language, Cleanup cleanup);

// `text` with its voice commands carried out. A phrase stays as words when it is quoted, follows
// an article such as "the", or (for deletions and German "absatz") does not stand alone. A line
// break after a bare greeting with names ("Hello Anna") adds a comma after the names. The result
// is trimmed; `text` comes back unchanged (untrimmed) when the language has no rules.
std::string apply_voice_commands(std::string_view text, std::string_view language);

}  // namespace vl::dictation
