/*
 * Turns what the user typed into an expression for SQLite's full-text MATCH. The query is decoded
 * character by character and cut at white space, words without a letter or digit are dropped, and
 * the rest are quoted so that operators such as OR or a hyphen count as plain text.
 */
#include "api/meetings_match_query.hpp"

#include "support/text.hpp"

namespace vl::api {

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
    // The quotes keep the word literal and the star makes it a prefix: say"hi becomes "say""hi"*,
    // with the inner quote doubled as the match syntax demands.
    if (!word.empty() && has_alphanumeric(word)) {
      std::string term = "\"";
      for (char c : word) {
        term += c;
        if (c == '"') term += '"';
      }
      term += "\"*";
      terms.push_back(std::move(term));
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
  // An empty MATCH expression is a syntax error, so the caller gets none instead.
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += ' ';
    out += term;
  }
  return out;
}

}  // namespace vl::api
