#pragma once
// Fitting a transcript to a model's context (chunking, truncation by token budget) and finishing
// the model's summary reply (fence removal, title). Pure and re-entrant.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::summary {

inline constexpr double kTokensPerChar = 0.35;

// ceil(tokens x 2.857142857142857) and floor(tokens / 0.35), saturated to the u64 range.
std::uint64_t chunk_chars_for_tokens(std::uint64_t tokens);
std::uint64_t truncate_bytes_for_tokens(std::uint64_t tokens);

// Overlapping chunks, sizes counted in characters; each chunk is an exact substring of `text`.
// A window ends after its last ". ", else its last space, when the chunk before it holds more
// than `overlap` characters; the next starts at max(end - overlap, start + 1).
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size_tokens,
                                    std::uint64_t overlap_tokens);

// The text when it holds at most floor(budget / 0.35) bytes; otherwise its first 60 % and last
// 40 % of that many bytes (cut on character boundaries) around the truncation marker.
std::string truncate_to_token_budget(std::string_view text, std::uint64_t budget_tokens);
inline constexpr std::string_view kTruncationMarker =
    "\n\n[... transcript truncated to fit the model's context window ...]\n\n";

// Think blocks removed, then one "```markdown\n" or "```\n" fence around the whole reply.
std::string clean_summary_markdown(std::string_view reply);

// The first line that begins with "# ", without its leading "# " marks, trimmed.
std::optional<std::string> extract_markdown_title(std::string_view markdown);

}  // namespace vl::summary
