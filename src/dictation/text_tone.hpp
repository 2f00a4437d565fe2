#pragma once
// The last text pass of a take: the tone chosen for the kind of application that receives it.
// Pure functions; safe from any thread.
#include <string>
#include <string_view>

#include "dictation/settings.hpp"

namespace vl::dictation {

// The style category of an application name: "work", "email", "personal" or "other", found by
// name fragments of the lower-cased name; the first category in that order wins.
std::string app_style_category(std::string_view app_name);

// `text` in `tone` for a take of rule language `language`: casual drops a closing full stop of
// the last word (and trims the end), formal capitalises the first character and closes a text
// that ends in a letter or digit with a full stop, natural changes nothing. Unchanged when the
// language has no text rules.
std::string apply_tone_punctuation(std::string_view text, Tone tone, std::string_view language);

}  // namespace vl::dictation
