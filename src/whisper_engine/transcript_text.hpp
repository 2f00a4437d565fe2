#pragma once
// The text side of a Whisper decode: joining segment texts, their confidence, and the filter
// that drops typical hallucinated phrases and repetitions. Pure functions, safe from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace vl::whisper_engine {

// Each text repaired to valid UTF-8 and trimmed; the non-empty ones joined with one space.
std::string join_segment_texts(const std::vector<std::string>& segments);

// min(bytes / 100, 0.9) + 0.1 for each segment as read, averaged; 0 for no segments.
float segments_confidence(const std::vector<std::string>& segments);

// Empty for stock phrases ("thanks for watching", ...), texts of few distinct characters and
// highly repetitive texts; otherwise the text with repeated words and doubled phrases collapsed.
// A text of fewer than three words comes back unchanged.
std::string clean_whisper_hallucinations(std::string_view text);

}  // namespace vl::whisper_engine
