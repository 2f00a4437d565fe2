#include "dictation/replacements.hpp"

#include <algorithm>
#include <vector>

#include "support/regex.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

// PCRE2's own \b counts every number (such as ²) as a word character and no mark; the
// boundary here follows the Unicode definition of a word character instead.
constexpr std::string_view kWordChar = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";

std::string boundary() {
  const std::string w(kWordChar);
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

std::string escape_phrase(std::string_view phrase) {
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  out.reserve(phrase.size() * 2);
  for (const char c : phrase) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string apply_replacements(std::string_view text, std::span<const Replacement> replacements) {
  std::vector<const Replacement*> kept;
  for (const Replacement& r : replacements)
    if (!text::trim(r.heard).empty()) kept.push_back(&r);
  if (kept.empty()) return std::string(text);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Replacement* a, const Replacement* b) { return a->heard.size() > b->heard.size(); });

  std::string joined;
  for (const Replacement* r : kept) {
    if (!joined.empty()) joined.push_back('|');
    joined += escape_phrase(r->heard);
  }
  const std::string edge = boundary();
  auto pattern = regex::compile(edge + "(?:" + joined + ")" + edge, regex::case_insensitive);
  if (!pattern) return std::string(text);

  auto replaced = pattern->replace_all_with(text, [&kept](const regex::Match& match) {
    const std::string found = text::to_lower(match.str());
    for (const Replacement* r : kept)
      if (text::to_lower(r->heard) == found) return r->corrected;
    return std::string(match.str());
  });
  // A match that hits the engine's limits leaves the take as it was.
  if (!replaced) return std::string(text);
  return std::move(replaced).value();
}

}  // namespace vl::dictation
