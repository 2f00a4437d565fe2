/*
 * Picks one short plain line to stand for a meeting, from its summary if that has a usable line
 * and otherwise from its transcript. A summary is walked line by line: structural lines are
 * skipped on their raw form, then leading marks, inline marks and extra white space are removed in
 * that order, and the first line with anything left is shortened. Transcript text goes straight to
 * the white space and shortening steps.
 */
#include "database/repositories/first_line.hpp"

#include <vector>

#include "support/text.hpp"

namespace vl::database {
namespace {

// Runs of white space as one space, none at the ends.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  // A gap is only remembered here and written when a visible character follows, so trailing white
  // space is dropped. It is not remembered while the output is empty, which drops leading white
  // space: "  a \t b " gives "a b".
  bool space = false;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = text::decode_at(text, at);
    // A decoded length of zero counts as one byte, so the loop moves forward on any input.
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    if (text::is_whitespace(decoded.code_point)) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string cut(std::string text) {
  if (text::char_count(text) <= kFirstLineChars) return text;
  // One character is held back for the ellipsis, so a shortened line has at most 160 characters in
  // all.
  std::string_view kept = text::truncate_chars(text, kFirstLineChars - 1);
  // The cut moves back to the last space only if that lies beyond half of the kept bytes. With 159
  // ASCII characters a space at index 80 or later is used; an earlier one would lose too much
  // text, so the word is split instead.
  if (auto space = kept.rfind(' '); space != std::string_view::npos && space > kept.size() / 2)
    kept = kept.substr(0, space);
  kept = text::trim_end(kept);
  return std::string(kept) + "\u2026";
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "---", "***", "___" and their spaced forms.
bool is_rule(std::string_view line) {
  if (line.size() < 3) return false;
  const char mark = line.front();
  if (mark != '-' && mark != '*' && mark != '_') return false;
  for (char c : line)
    if (c != mark && c != ' ') return false;
  return true;
}

// A line wholly inside one pair of emphasis marks, such as "**Key points:**".
bool is_emphasised_label(std::string_view line) {
  // The search for an inner mark rejects lines with separate emphasised parts: "**a** and **b**"
  // begins and ends with the mark but is ordinary text. The length test demands something between
  // the marks.
  for (std::string_view mark : {"**", "__", "*", "_"})
    if (line.size() > 2 * mark.size() && starts_with(line, mark) && ends_with(line, mark) &&
        line.substr(mark.size(), line.size() - 2 * mark.size()).find(mark) == std::string_view::npos)
      return true;
  return false;
}

// The line without the marks that begin a quote, a list item or a task box.
std::string_view without_leading_marks(std::string_view line) {
  // Marks can be nested, so stripping repeats until a pass changes nothing: "> - [ ] Call back"
  // loses the quote, the bullet and the box in three passes.
  for (bool changed = true; changed && !line.empty();) {
    changed = false;
    if (line.front() == '>') {
      line = text::trim_start(line.substr(1));
      changed = true;
    } else if ((line.front() == '-' || line.front() == '*' || line.front() == '+') && line.size() > 1 && line[1] == ' ') {
      line = text::trim_start(line.substr(2));
      changed = true;
    } else if (starts_with(line, "[ ] ") || starts_with(line, "[x] ") || starts_with(line, "[X] ")) {
      line = text::trim_start(line.substr(4));
      changed = true;
    } else {
      // A list number is one to nine digits, then a dot or bracket, then a space. "12. Budget"
      // becomes "Budget", while "3.5 million" stays whole because no space follows the dot.
      std::size_t digits = 0;
      while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (digits > 0 && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')') &&
          line[digits + 1] == ' ') {
        line = text::trim_start(line.substr(digits + 2));
        changed = true;
      }
    }
  }
  return line;
}

// Emphasis and code marks dropped; an underscore inside a word (snake_case) stays.
std::string without_inline_marks(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '*' || c == '`') continue;
    if (c == '_') {
      const bool inside = i > 0 && i + 1 < line.size() && line[i - 1] != ' ' && line[i + 1] != ' ' &&
                          line[i - 1] != '_' && line[i + 1] != '_';
      if (!inside) continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> first_summary_line(std::string_view markdown) {
  bool in_code = false;
  std::size_t start = 0;
  // The last line sets `start` to one past the size, which ends the loop; empty input still gets
  // one pass over an empty line.
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = text::trim(markdown.substr(start, end - start));
    start = end + 1;
    if (starts_with(line, "```") || starts_with(line, "~~~")) {
      in_code = !in_code;
      continue;
    }
    // These tests need the line before any marks are stripped, since a rule or a label is
    // recognised by those very marks.
    if (in_code || line.empty() || line.front() == '#' || line.front() == '|' || is_rule(line) ||
        is_emphasised_label(line) || starts_with(line, "<!--"))
      continue;
    std::string plain = collapse_spaces(without_inline_marks(without_leading_marks(line)));
    // A line made only of marks, such as "**", is empty by now, and the search goes on to the next
    // one.
    if (!plain.empty()) return cut(std::move(plain));
  }
  return std::nullopt;
}

std::optional<std::string> first_transcript_line(std::string_view text) {
  std::string plain = collapse_spaces(text);
  if (plain.empty()) return std::nullopt;
  return cut(std::move(plain));
}

// Text and source are set together or not at all. A summary with only headings gives no line, so
// the transcript is tried next.
ListLine list_line(const std::optional<std::string>& summary_markdown, const std::optional<std::string>& first_transcript) {
  if (summary_markdown)
    if (auto line = first_summary_line(*summary_markdown)) return {std::move(line), "summary"};
  if (first_transcript)
    if (auto line = first_transcript_line(*first_transcript)) return {std::move(line), "transcript"};
  return {};
}

}  // namespace vl::database
