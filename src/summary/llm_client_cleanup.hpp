#pragma once
// Reduces a model's raw reply to its answer: channel markers and think blocks go. Pure functions,
// safe from any thread; the tag pattern is compiled once per process.
#include <string>
#include <string_view>

namespace vl::summary {

// Drops everything up to the last "<channel|>", removes "<|channel>thought" and then "<|channel>",
// then strip_think_blocks().
std::string clean_llm_output(std::string_view reply);

// Removes think/thinking blocks (any letter case, nested ones whole, an unclosed one with the rest
// of the text, a leading orphan closing tag with what precedes it) and trims the result.
std::string strip_think_blocks(std::string_view text);

}  // namespace vl::summary
