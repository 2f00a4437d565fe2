#pragma once
// Stored lists of names (a meeting's participants, its confirmed speakers) as JSON array text.
#include <optional>
#include <string>
#include <vector>

namespace vl::summary {

// The strings of a JSON array of strings, trimmed, empty ones dropped, in stored order; none,
// or any other text (not an array of strings, trailing characters), gives an empty list.
std::vector<std::string> parse_participant_names(const std::optional<std::string>& stored);

}  // namespace vl::summary
