#pragma once
// The match expressions of the transcript search: for the word index, one quoted prefix phrase
// per word of the query, leaving out words without a letter or digit; for the substring index,
// the trigrams a literal occurrence of the query must contain. Pure functions, safe from any
// thread.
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

// A match expression for the trigram index that every segment containing `lowered` (already
// lower-cased; ASCII case aside) satisfies: up to 24 of its distinct three-character runs, each
// quoted, joined by AND. None when it has fewer than three characters, holds a NUL or is not
// well-formed UTF-8: the index cannot narrow such a query.
std::optional<std::string> trigram_match_query(std::string_view lowered);

// The quoted terms joined by OR: a match expression satisfied by a row holding any of them.
std::string any_term_query(const std::vector<std::string>& terms);

}  // namespace vl::api
