/*
 * Chooses a style category from an application name and applies a tone to the final text. The
 * toggle looks up the user's tone under the category name, then passes it back to
 * apply_tone_punctuation, which changes only the edges of the text.
 */
#include "dictation/text_tone.hpp"

#include <algorithm>
#include <array>

#include "dictation/text_language.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

struct StyleCategory {
  std::string_view name;
  std::array<std::string_view, 5> fragments;  // empty entries unused
};

constexpr std::array<StyleCategory, 3> kStyleCategories{{
    {"work", {"slack", "teams", "mattermost"}},
    {"email", {"mail", "outlook", "thunderbird", "superhuman"}},
    {"personal", {"whatsapp", "telegram", "signal", "mobilesms", "discord"}},
}};

// Start of the last character of a non-empty text.
std::size_t last_char_start(std::string_view text) {
  return text::floor_char_boundary(text, text.size() - 1);
}

bool has_digit(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const text::Decoded c = text::decode_at(word, i);
    if (text::is_numeric(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

// Walks back one character at a time to the last whitespace to isolate the last word.
std::string casual(std::string_view text) {
  std::string_view trimmed = text::trim_end(text);
  std::size_t word_start = trimmed.size();
  while (word_start > 0) {
    const std::size_t prev = text::floor_char_boundary(trimmed, word_start - 1);
    if (text::is_whitespace(text::decode_at(trimmed, prev).code_point)) break;
    word_start = prev;
  }
  const std::string_view word = trimmed.substr(word_start);
  // Size counts bytes, stop included: "soon." loses its stop, while "Dr." is too short, "e.g." and
  // "wait..." have several stops, and "2024." has a digit, so they keep theirs.
  if (word.size() >= 4 && word.back() == '.' && std::count(word.begin(), word.end(), '.') == 1 && !has_digit(word)) {
    trimmed.remove_suffix(1);
  }
  return std::string(trimmed);
}

std::string formal(std::string_view text) {
  if (text.empty()) return {};
  const text::Decoded first = text::decode_at(text, 0);
  std::string out = text::to_upper(text.substr(0, first.length));
  out.append(text.substr(first.length));
  // "Thanks" becomes "Thanks."; a text ending in "!" or a space gets nothing added.
  if (text::is_alphanumeric(text::decode_at(out, last_char_start(out)).code_point)) out.push_back('.');
  return out;
}

}  // namespace

std::string app_style_category(std::string_view app_name) {
  const std::string name = text::to_lower(app_name);
  for (const StyleCategory& category : kStyleCategories) {
    for (std::string_view fragment : category.fragments) {
      // Unused slots are empty, and an empty fragment is found in every name, so without this test
      // every application would be "work".
      if (!fragment.empty() && name.find(fragment) != std::string::npos) return std::string(category.name);
    }
  }
  return "other";
}

std::string apply_tone_punctuation(std::string_view text, Tone tone, std::string_view language) {
  if (!supports_text_rules(language)) return std::string(text);
  switch (tone) {
    case Tone::casual:
      return casual(text);
    case Tone::formal:
      return formal(text);
    case Tone::natural:
      break;
  }
  return std::string(text);
}

}  // namespace vl::dictation
