/*
 * Translates providers between the enum, two printed names and the settings text, and formats chat
 * messages as labelled lines. Enum to name is an array index; text to enum is a search through a
 * separate table, where several spellings may lead to one provider.
 */
#include "summary/llm_client_provider.hpp"

#include <array>

#include "support/text.hpp"

namespace vl::summary {
namespace {

struct ProviderInfo {
  std::string_view variant;
  std::string_view display;
};

// Rows must stand in the order of LlmProvider, whose value is used as the index without a range
// check: BuiltInAI is 5 and finds "Built-in AI".
constexpr std::array<ProviderInfo, 7> kProviders{{
    {"OpenAI", "OpenAI"},
    {"Claude", "Claude"},
    {"Groq", "Groq"},
    {"Ollama", "Ollama"},
    {"OpenRouter", "OpenRouter"},
    {"BuiltInAI", "Built-in AI"},
    {"CustomOpenAI", "Custom OpenAI"},
}};

struct Accepted {
  std::string_view text;
  LlmProvider provider;
};

// Entries must be lower case, as the input is lowered before the comparison: "Local-Llama" becomes
// "local-llama" and gives BuiltInAI.
constexpr std::array<Accepted, 9> kAccepted{{
    {"openai", LlmProvider::OpenAI},
    {"claude", LlmProvider::Claude},
    {"groq", LlmProvider::Groq},
    {"ollama", LlmProvider::Ollama},
    {"openrouter", LlmProvider::OpenRouter},
    {"builtin-ai", LlmProvider::BuiltInAI},
    {"localllama", LlmProvider::BuiltInAI},
    {"local-llama", LlmProvider::BuiltInAI},
    {"custom-openai", LlmProvider::CustomOpenAI},
}};

}  // namespace

std::string_view display_name(LlmProvider provider) { return kProviders[static_cast<std::size_t>(provider)].display; }

std::string_view variant_name(LlmProvider provider) { return kProviders[static_cast<std::size_t>(provider)].variant; }

Result<LlmProvider> parse_llm_provider(std::string_view text) {
  const std::string lower = text::to_lower(text);
  for (const auto& a : kAccepted)
    if (lower == a.text) return a.provider;
  return fail("Unsupported LLM provider: " + std::string(text));
}

std::optional<std::string> format_chat_history_line(const ChatMessage& message) {
  if (text::trim(message.content).empty()) return std::nullopt;
  const std::string_view label = message.role == "assistant" ? "Assistant" : "User";
  return std::string(label) + ": " + std::string(text::truncate_chars(message.content, 2000));
}

}  // namespace vl::summary
