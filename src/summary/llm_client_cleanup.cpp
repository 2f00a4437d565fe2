/*
 * Cuts a model's raw reply down in two stages: plain removal of channel markers, then one
 * left-to-right pass over the think tags that tracks the nesting depth. clean_llm_output ends by
 * calling strip_think_blocks, which also works alone on text without channel markers.
 */
#include "summary/llm_client_cleanup.hpp"

#include "support/log.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

// Null when the pattern did not compile, so the caller tests it. Group 1 holds the slash and is
// empty for an opening tag.
const regex::Regex* think_tag() {
  static const auto compiled = regex::compile("(?i)<(/?)think(?:ing)?>");
  return compiled ? &*compiled : nullptr;
}

std::string remove_all(std::string text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(marker, pos);
    if (found == std::string::npos) break;
    out.append(text, pos, found - pos);
    pos = found + marker.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::string clean_llm_output(std::string_view reply) {
  constexpr std::string_view kEnd = "<channel|>";
  std::string_view rest = reply;
  if (const std::size_t last = rest.rfind(kEnd); last != std::string_view::npos) rest.remove_prefix(last + kEnd.size());
  // The longer marker goes first; the other order would leave the word "thought" in the answer.
  std::string text = remove_all(std::string(rest), "<|channel>thought");
  text = remove_all(std::move(text), "<|channel>");
  return strip_think_blocks(text);
}

std::string strip_think_blocks(std::string_view input) {
  const regex::Regex* tag = think_tag();
  auto matches = tag ? tag->find_all(input) : Result<std::vector<regex::Match>>(fail("pattern unavailable"));
  if (!matches) {
    // Only a step limit can stop the scan; the text is then returned as it is, trimmed.
    log::warn("app_lib::summary::llm_client", "Think-block scan failed: {}", matches.error_text());
    return std::string(text::trim(input));
  }
  std::string result;
  result.reserve(input.size());
  std::size_t depth = 0;
  std::size_t last_end = 0;
  bool seen = false;
  for (const auto& m : *matches) {
    const bool closing = !m.str(1).empty();
    if (depth > 0) {
      if (closing) --depth;
      else ++depth;
    } else {
      result.append(input.substr(last_end, m.start() - last_end));
      if (!closing) {
        depth = 1;
      } else if (!seen && !text::trim(input.substr(m.end())).empty()) {
        // "plan</think>Answer" had "plan" appended just before; it is dropped here. With only
        // blanks after the tag, as in "Answer</think>", the text before it stays.
        result.clear();
      }
    }
    seen = true;
    last_end = m.end();
  }
  // A depth above zero means an unclosed block, whose tail is left out: "A<think>b" gives "A".
  if (depth == 0) result.append(input.substr(last_end));
  return std::string(text::trim(result));
}

}  // namespace vl::summary
