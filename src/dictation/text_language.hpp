#pragma once
// The rule language of a dictation take: which word lists (English or German) the filler,
// voice-command and tone passes use, if any. Pure functions; safe from any thread.
#include <string>
#include <string_view>

namespace vl::dictation {

// The take's rule language: `language` unchanged when it is neither empty nor exactly "auto";
// otherwise a guess from the transcript `text`: "en", "de", or "auto" when it cannot tell.
std::string detect_text_language(std::string_view text, std::string_view language);

// True when the part of `language` before its first "-" or "_" is exactly "en" or "de".
bool supports_text_rules(std::string_view language);

// True when a pass that supports `language` uses its German word lists (the value begins with
// "de"); every other supported value uses the English ones.
bool uses_german_rules(std::string_view language);

}  // namespace vl::dictation
