#pragma once
// One chat completion against the provider the caller names: builds the provider's request,
// sends it once (no retries, no fallback to another provider), reads and cleans the reply.
// Blocking: run it on a task of your own; any number of calls may run at once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "runtime/cancel_token.hpp"
#include "summary/llm_client_provider.hpp"
#include "support/base_address.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace vl::summary {

// The HTTP client handle callers pass. `send` performs a request (the real client unless a test
// wraps it); `request_timeout` bounds each call's whole exchange, connection to last body byte,
// except a streamed answer's, which is never cut while it is sending.
// A server that sends no byte of its answer's body (its head does not count) for
// `first_byte_timeout` after a request for a whole answer went out, or for `first_token_timeout`
// after a request for a streamed answer went out, or that sends nothing for `stall_timeout`
// between the pieces of a streamed answer, ends the call early (a stopped or hung server). A
// self-hosted server evaluates the whole prompt before its first token, which takes minutes on a
// small computer, so that wait is bounded by the request's own limit.
struct LlmHttpClient {
  std::function<Result<http::Response>(const http::Request&)> send = http::send;
  std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds first_byte_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds first_token_timeout = request_timeout;
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
};

// The built-in model runner, provided by the subsystem that owns it. Arguments: application data
// folder, model name, system prompt, user prompt, token. Its text needs no further clean-up.
using BuiltinGenerator = std::function<Result<std::string>(const std::filesystem::path&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::optional<rt::CancelToken>&)>;

// The parameters of one call, in their documented order.
struct CompletionParams {
  const LlmHttpClient* client = nullptr;  // null: a default client
  LlmProvider provider = LlmProvider::OpenAI;
  std::string model_name;
  std::string api_key;
  std::string system_prompt;
  std::string user_prompt;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_endpoint;
  std::optional<std::uint32_t> max_tokens;  // custom endpoint; Ollama's num_predict
  // The window the model's own server reported (Ollama): num_ctx never asks for more.
  std::optional<std::uint32_t> context_window;
  std::optional<float> temperature;         // custom endpoint only
  std::optional<float> top_p;               // custom endpoint only
  std::optional<std::filesystem::path> app_data_dir;  // built-in model only
  std::optional<rt::CancelToken> cancellation_token;  // tested and awaited, never set
  std::optional<std::map<std::string, std::string>> extra_headers;  // custom endpoint only
  BuiltinGenerator builtin_generator;  // built-in model only; empty: builtin_unavailable_text()
  std::optional<rt::CancelToken> stop_token;  // ends the call at any point: its owner is stopping
};

// The reply text (possibly empty), or the error text the user reads. A cancel before the response
// head, or a stop at any point, answers "Summary generation was cancelled" within a poll interval
// (50 ms).
Result<std::string> generate_completion(const CompletionParams& params);

// What the built-in provider answers without a runner.
std::string_view builtin_unavailable_text();

// OpenRouter's API host (https), or VANTIRO_OPENROUTER_BASE_URL when set.
std::string openrouter_base_address();

// Ollama's context window for prompts of `prompt_bytes` UTF-8 bytes: ceil(bytes x 0.35) rounded up
// to a multiple of 1024, plus 4096; at most `window` when the model's window is known.
std::uint32_t ollama_num_ctx(std::size_t prompt_bytes, std::optional<std::uint32_t> window = std::nullopt);

}  // namespace vl::summary
