#pragma once
// The kinds of language-model provider and the chat message record.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::summary {

// In this order; the numeric value indexes every table keyed by provider.
enum class LlmProvider { OpenAI, Claude, Groq, Ollama, OpenRouter, BuiltInAI, CustomOpenAI };

// "OpenAI", "Claude", "Groq", "Ollama", "OpenRouter", "Built-in AI", "Custom OpenAI".
std::string_view display_name(LlmProvider provider);
// The variant's own name ("BuiltInAI"), for diagnostic lines.
std::string_view variant_name(LlmProvider provider);

// The settings text, lower-cased (full Unicode) and compared exactly (no trimming); anything else
// fails with "Unsupported LLM provider: <text as given>".
Result<LlmProvider> parse_llm_provider(std::string_view text);

struct ChatMessage {
  std::string role;
  std::string content;
};

// "Assistant: <text>" for the role "assistant", "User: <text>" for any other, with the first 2000
// characters of the untrimmed content; none when the content is blank.
std::optional<std::string> format_chat_history_line(const ChatMessage& message);

}  // namespace vl::summary
