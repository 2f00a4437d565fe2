#pragma once
// The models an Ollama server holds (`get_ollama_models`): /api/tags with up to three attempts
// under an overall limit, falling back to the `ollama list` command for the one address that
// tool serves (OLLAMA_HOST, else the loopback port 11434).
// Blocking; safe from any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::ollama {

struct OllamaModel {
  std::string name;
  std::string id;
  std::string size;
  std::string modified;
};

// The time limits of one listing; the defaults are the command's.
struct ListLimits {
  std::chrono::milliseconds overall{5000};  // all attempts and waits, not the fallback
  std::chrono::milliseconds attempt{3000};  // one request, its body included
  std::chrono::milliseconds backoff{300};   // doubled after each failed attempt
};

// Up to three attempts at "<endpoint>/api/tags"; stops early on an error naming "404" or
// "Invalid endpoint". `deadline` cuts attempts and waits short (the caller reports that case).
Result<std::vector<OllamaModel>> fetch_ollama_models(const std::optional<std::string>& endpoint,
                                                     const ListLimits& limits = {});

// `ollama list` parsed by columns; the heading line is skipped.
Result<std::vector<OllamaModel>> list_ollama_models_cli();

// "1023 B", "1.5 KB", "4.3 GB": one decimal above bytes.
std::string format_model_size(std::int64_t bytes);

// The whole command: endpoint check, listing under the overall limit, the CLI fallback.
Result<std::vector<OllamaModel>> list_ollama_models(const std::optional<std::string>& endpoint,
                                                    const ListLimits& limits = {});

}  // namespace vl::ollama
