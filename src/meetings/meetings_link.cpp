/*
 * Accepts a calendar event's text as a web link by trimming it and trying each scheme in turn; the
 * text returned is the trimmed original, not the lowered form used for comparing.
 */
#include "meetings/meetings_link.hpp"

#include <cctype>

#include "support/text.hpp"

namespace vl::api {
namespace {

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` is lowered, so `prefix` must be given in lower case; the cast keeps bytes above
    // 127 from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_meeting_link(std::string_view link) {
  const std::string_view trimmed = text::trim(link);
  if (trimmed.empty()) return std::nullopt;
  // No second try with http:// once the text starts with https://.
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    if (!starts_with_ignoring_ascii_case(trimmed, prefix)) continue;
    std::string_view rest = trimmed.substr(prefix.size());
    if (rest.empty() || rest.front() == '/') return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace vl::api
