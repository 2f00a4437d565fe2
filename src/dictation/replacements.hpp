#pragma once
// The user's phrase replacements applied to the text of one take.
#include <span>
#include <string>
#include <string_view>

#include "dictation/history_records.hpp"

namespace vl::dictation {

// `text` with every whole-word occurrence of a `heard` phrase, in any letter case, replaced by its
// `corrected` text exactly as stored; one pass, the longest phrase first where several start at the
// same place, inserted text never searched again. Word characters are letters (Alphabetic), marks,
// decimal digits, connector punctuation and the join controls. Blank phrases are skipped; a
// pattern the engine refuses leaves the text unchanged. Pure; safe from any thread.
std::string apply_replacements(std::string_view text, std::span<const Replacement> replacements);

}  // namespace vl::dictation
