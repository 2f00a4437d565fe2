/*
 * Pairs the name of each provider command with the function that carries it out, in one fixed
 * table. The table is built on the first call and lives as long as the process's static objects,
 * so the returned span stays valid between calls.
 */
#include "summary/llm_client_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "anthropic/anthropic.hpp"
#include "groq/groq.hpp"
#include "ollama/metadata.hpp"
#include "ollama/ollama.hpp"
#include "ollama/ollama_pull.hpp"
#include "openai/openai.hpp"

namespace vl::summary {

std::span<const std::pair<std::string_view, CommandFn>> provider_commands() {
  // The size is written out and must grow with the list.
  static const std::array<std::pair<std::string_view, CommandFn>, 7> table{{
      {"get_ollama_model_context", ollama::get_ollama_model_context},
      {"get_ollama_models", ollama::get_ollama_models},
      {"pull_ollama_model", ollama::pull_ollama_model},
      {"delete_ollama_model", ollama::delete_ollama_model},
      {"get_openai_models", openai::get_openai_models},
      {"get_groq_models", groq::get_groq_models},
      {"get_anthropic_models", anthropic::get_anthropic_models},
  }};
  return table;
}

}  // namespace vl::summary
