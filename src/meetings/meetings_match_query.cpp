/*
 * Turns a typed query into match expressions for two kinds of index. The word path splits at white
 * space, drops words without a letter or digit and quotes the rest, so operators typed in a query
 * count as plain text. The trigram path cuts the text into overlapping runs of three characters
 * instead. Both share one quoting helper and keep no state.
 */
#include "meetings/meetings_match_query.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace vl::api {

namespace {

// A quote inside the term is doubled so it cannot end the phrase early: a"b becomes "a""b".
std::string quoted(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Without it std::quoted, found by argument-dependent lookup, wins for a std::string.
std::string quoted(const std::string& term) { return quoted(std::string_view(term)); }

}  // namespace

bool has_alphanumeric(std::string_view word) {
  for (std::size_t offset = 0; offset < word.size();) {
    auto decoded = text::decode_at(word, offset);
    if (text::is_alphanumeric(decoded.code_point)) return true;
    offset += decoded.length;
  }
  return false;
}

std::vector<std::string> fts_prefix_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t offset = 0;
  while (offset < query.size()) {
    std::size_t start = offset;
    // A word runs up to the next white-space character; an ill-formed byte stays in the word.
    while (offset < query.size()) {
      auto decoded = text::decode_at(query, offset);
      if (text::is_whitespace(decoded.code_point)) break;
      offset += decoded.length;
    }
    std::string_view word = query.substr(start, offset - start);
    if (!word.empty() && has_alphanumeric(word)) {
      // The star stays outside the quotes, where it marks a prefix; inside them it would be part
      // of the phrase.
      terms.push_back(quoted(word) + "*");
    }
    while (offset < query.size()) {
      auto decoded = text::decode_at(query, offset);
      if (!text::is_whitespace(decoded.code_point)) break;
      offset += decoded.length;
    }
  }
  return terms;
}

std::optional<std::string> build_fts_match_query(std::string_view query) {
  auto terms = fts_prefix_terms(query);
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += ' ';
    out += term;
  }
  return out;
}

std::optional<std::string> trigram_match_query(std::string_view lowered) {
  constexpr std::size_t kMaxTerms = 24;  // enough to narrow; more only lengthen the query
  if (!text::is_valid_utf8(lowered) || lowered.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::size_t> starts;
  for (std::size_t offset = 0; offset < lowered.size(); offset += text::decode_at(lowered, offset).length)
    starts.push_back(offset);
  // The end offset closes the last character: n characters give n + 1 entries, so fewer than four
  // entries means fewer than three characters.
  starts.push_back(lowered.size());
  if (starts.size() < 4) return std::nullopt;
  std::vector<std::string_view> trigrams;
  for (std::size_t i = 0; i + 3 < starts.size() && trigrams.size() < kMaxTerms; ++i) {
    // For "abcd" the offsets are 0 to 4 and the runs are "abc" and "bcd"; cutting at character
    // starts keeps multi-byte characters whole.
    auto trigram = lowered.substr(starts[i], starts[i + 3] - starts[i]);
    if (std::find(trigrams.begin(), trigrams.end(), trigram) == trigrams.end()) trigrams.push_back(trigram);
  }
  std::string out;
  for (auto trigram : trigrams) {
    if (!out.empty()) out += " AND ";
    out += quoted(trigram);
  }
  return out;
}

// Quotes the terms itself, so it takes plain words; the output of fts_prefix_terms would be quoted
// twice.
std::string any_term_query(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += " OR ";
    out += quoted(term);
  }
  return out;
}

}  // namespace vl::api
