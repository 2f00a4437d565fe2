#pragma once
// The one line the meeting list shows under a title: the first sentence-bearing line of the
// meeting's summary, else the start of its first transcript segment. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace vl::database {

// At most this many characters, cut at a word with "…" after it.
inline constexpr std::size_t kFirstLineChars = 160;

// The first line of a Markdown summary that reads as text: headings, rules, table rows and lines
// that are wholly bold or italic (headings in all but name) are passed over; list, quote and
// emphasis marks are dropped and white space is collapsed. None when no line is left.
std::optional<std::string> first_summary_line(std::string_view markdown);

// A segment's text with its white space collapsed, cut as above; none when it is blank.
std::optional<std::string> first_transcript_line(std::string_view text);

// The line the list shows and where it came from ("summary" or "transcript"): the summary's first
// line, else the first segment's; none when neither gives one.
struct ListLine {
  std::optional<std::string> text;
  std::optional<std::string> from;
};
ListLine list_line(const std::optional<std::string>& summary_markdown, const std::optional<std::string>& first_transcript);

}  // namespace vl::database
