#pragma once
// The full-text match expression of the transcript search: one quoted prefix phrase per word of
// the query, leaving out words without a letter or digit. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::api {

// True when the word holds a character that is alphabetic or a number (Nd, Nl, No) in the
// Unicode sense; underscores, punctuation, symbols and emoji do not count.
bool has_alphanumeric(std::string_view word);

// For each word of `query` (split at runs of Unicode white space only) that has_alphanumeric
// accepts, in order: the word with every '"' doubled, wrapped in '"' and followed by '*'.
std::vector<std::string> fts_prefix_terms(std::string_view query);

// The terms joined by single spaces (an implicit AND of prefix phrases), or none when no word
// survives. Case and diacritics are left to the index's tokenizer.
std::optional<std::string> build_fts_match_query(std::string_view query);

}  // namespace vl::api
