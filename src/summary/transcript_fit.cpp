/*
 * Fits text to a token budget using fixed ratios instead of a tokenizer, and tidies the model's
 * reply. Chunking counts decoded characters while truncation counts bytes, so the same budget
 * covers less non-ASCII text when truncating. Both cut on character boundaries, which keeps
 * multi-byte characters whole. The reply helpers work separately: one unwraps the Markdown, the
 * other finds its title.
 */
#include "summary/transcript_fit.hpp"

#include <cmath>
#include <limits>

#include "summary/llm_client_cleanup.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::processor";
constexpr double kCharsPerToken = 2.857142857142857;

// Converting an out-of-range double to an integer is undefined, so the limits are checked first.
// The large constant is 2^64, the first value that no longer fits; NaN and negative values become
// 0.
std::uint64_t saturate(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Rounds up, where the byte conversion below rounds down: 100 tokens give 285.71, so 286
// characters here and 285 bytes there.
std::uint64_t chunk_chars_for_tokens(std::uint64_t tokens) {
  return saturate(std::ceil(static_cast<double>(tokens) * kCharsPerToken));
}

std::uint64_t truncate_bytes_for_tokens(std::uint64_t tokens) {
  return saturate(std::floor(static_cast<double>(tokens) / kTokensPerChar));
}

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size_tokens,
                                    std::uint64_t overlap_tokens) {
  log::info(kTarget, "Chunking text with token-based chunk_size: {} and overlap: {}", chunk_size_tokens,
            overlap_tokens);
  std::vector<std::string> chunks;
  if (text.empty() || chunk_size_tokens == 0) return chunks;
  const std::uint64_t chunk = chunk_chars_for_tokens(chunk_size_tokens);
  const std::uint64_t overlap = chunk_chars_for_tokens(overlap_tokens);

  // Byte offset of every character, plus the end.
  std::vector<std::size_t> at;
  // The table gets one entry more than there are characters. That last entry gives the final
  // character a length and lets a chunk end at the end of the text. A decoded length of 0 still
  // advances one byte, so the loop ends.
  at.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    at.push_back(i);
    auto d = text::decode_at(text, i);
    i += d.length ? d.length : 1;
  }
  const std::uint64_t n = at.size();
  at.push_back(text.size());
  if (n <= chunk) {
    log::info(kTarget, "Text is shorter than chunk size, returning as a single chunk.");
    chunks.emplace_back(text);
    return chunks;
  }

  auto is_char = [&](std::uint64_t i, char c) { return at[i + 1] - at[i] == 1 && text[at[i]] == c; };
  std::uint64_t start = 0;
  for (;;) {
    std::uint64_t end = (chunk > n - start) ? n : start + chunk;
    if (end < n) {
      // The candidate ends just after the space; it qualifies when the chunk exceeds the overlap.
      std::optional<std::uint64_t> sentence, space;
      // Walks back from the window's end, noting the last space and stopping at the last ". " that
      // lies wholly inside the window. A cut must leave more than `overlap` characters, or the
      // next window would not move forward: with an overlap of 29, a space at offset 20 gives 21
      // and is refused.
      for (std::uint64_t i = end; i-- > start;) {
        if (!space && is_char(i, ' ')) space = i + 1;
        if (!sentence && i + 1 < end && is_char(i, '.') && is_char(i + 1, ' ')) sentence = i + 2;
        if (sentence) break;
      }
      if (sentence && *sentence - start > overlap)
        end = *sentence;
      else if (space && *space - start > overlap)
        end = *space;
    }
    chunks.emplace_back(text.substr(at[start], at[end] - at[start]));
    if (end >= n) break;
    std::uint64_t next = end > overlap ? end - overlap : 0;
    // Guarantees progress when the overlap is as large as the chunk: with chunk 3 and overlap 6
    // the first end is 3, `next` is 0, and the start still moves to 1.
    start = std::max(next, start + 1);
  }
  log::info(kTarget, "Created {} chunks from text", chunks.size());
  return chunks;
}

std::string truncate_to_token_budget(std::string_view text, std::uint64_t budget_tokens) {
  const std::uint64_t max = truncate_bytes_for_tokens(budget_tokens);
  if (text.size() <= max) return std::string(text);
  // Takes 60 % without forming max * 6, which could overflow. For 285: 28 * 6 + 5 * 6 / 10 = 171,
  // leaving 114 for the tail.
  const std::uint64_t head = max / 10 * 6 + (max % 10) * 6 / 10;
  const std::uint64_t tail = max - head;
  // The head's cut moves back and the tail's moves forward, so the two pieces together never
  // exceed `max` bytes.
  const std::size_t head_end = text::floor_char_boundary(text, head);
  const std::size_t tail_start = text::ceil_char_boundary(text, text.size() - tail);
  log::warn(kTarget, "Truncating LLM task input from {} to ~{} chars to fit context", text.size(), max);
  std::string out(text.substr(0, head_end));
  out += kTruncationMarker;
  out += text.substr(tail_start);
  return out;
}

std::string clean_summary_markdown(std::string_view reply) {
  std::string t = strip_think_blocks(reply);
  std::string_view v = t;
  std::optional<std::string_view> inner;
  // The opening fence ends in a line break, so the closing fence cannot overlap it and the length
  // subtraction cannot wrap below zero.
  if (v.size() >= 12 && v.starts_with("```markdown\n") && v.ends_with("```"))
    inner = v.substr(12, v.size() - 12 - 3);
  else if (v.size() >= 4 && v.starts_with("```\n") && v.ends_with("```"))
    inner = v.substr(4, v.size() - 4 - 3);
  if (!inner) return t;
  return std::string(text::trim(*inner));
}

std::optional<std::string> extract_markdown_title(std::string_view markdown) {
  std::size_t pos = 0;
  while (pos <= markdown.size()) {
    std::size_t nl = markdown.find('\n', pos);
    std::string_view line = markdown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // "# # Plan" yields "Plan", while "## Plan" is no match and the search goes on. A bare "# "
    // line yields an empty title, not an absent one.
    if (line.starts_with("# ")) {
      while (line.starts_with("# ")) line.remove_prefix(2);
      return std::string(text::trim(line));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace vl::summary
