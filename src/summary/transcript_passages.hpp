#pragma once
// Choosing what of a long transcript to send with a question: the meeting's opening and the
// passages sharing the most words with the question, in meeting order, each headed by its time,
// with a gap marker where text was left out. Pure and re-entrant.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/transcript.hpp"

namespace vl::summary {

// Words split at every character that is neither alphabetic nor numeric, lower-cased.
std::vector<std::string> tokenize_words(std::string_view text);

// The query's words without stop words and short words; digits kept whole, words of 6 or more
// characters cut by two; no repeats.
std::vector<std::string> query_terms(std::string_view query);

// None when there are no rows, no search term, or no passage holds a term. Otherwise the selected
// text, which is empty when nothing fits `budget_bytes`.
std::optional<std::string> select_relevant_passages(std::span<const database::TranscriptRow> rows,
                                                    std::string_view query, std::uint64_t budget_bytes);

}  // namespace vl::summary
