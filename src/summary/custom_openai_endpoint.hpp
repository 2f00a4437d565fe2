#pragma once
// The custom OpenAI-compatible summary endpoint as the settings page enters it: the checks of a
// record before it is stored, the connection test that sends one small chat completion, and the
// question for the context window the server serves. Nothing here touches the database.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::summary {

struct CustomOpenAIInput {
  std::string endpoint;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::int32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

// The first failing check, in this order: "Endpoint URL is required", "Model name is required"
// (both after trimming Unicode white space), "Endpoint must start with http:// or https://" (the
// untrimmed text, case-sensitive), "Temperature must be between 0.0 and 2.0", "Top P must be
// between 0.0 and 1.0", "Max tokens must be at least 1". Pure.
Status validate_custom_openai_input(const CustomOpenAIInput& input);

inline constexpr std::chrono::seconds kConnectionTestLimit{30};

// POSTs {"model", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 5} to the
// endpoint (trailing "/" removed) + "/chat/completions", with a bearer key when `api_key` is not
// blank, within `limit` for the whole exchange. Answers {"status": "success", "message":
// "Connection successful and response validated", "http_status": N} for a 2xx reply whose first
// choice holds a message with `content` or `reasoning_content`; every other outcome is one error
// text. Blocking: run it away from the threads that answer commands.
Result<nlohmann::ordered_json> test_custom_openai_connection(std::string_view endpoint,
                                                             const std::optional<std::string>& api_key,
                                                             std::string_view model,
                                                             std::chrono::milliseconds limit = kConnectionTestLimit);

// The context window the server names for `model`, asked without a key: {"context_window": N or
// null, "warning": the text telling that a summary cannot fit, or null}. Never fails. Blocking.
nlohmann::ordered_json probe_custom_openai_window(std::string_view endpoint, std::string_view model);

}  // namespace vl::summary
