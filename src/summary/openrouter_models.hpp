#pragma once
// OpenRouter's public model list, reduced to what the settings page shows: id, name, context
// length and the two prices (kept as the text the service sent).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string_view>

#include "support/result.hpp"

namespace vl::summary {

inline constexpr std::chrono::seconds kOpenRouterListLimit{30};

// The reply of GET /api/v1/models read strictly (a wrong type anywhere refuses the whole reply,
// unknown keys are skipped) and turned into [{"id", "name", "context_length", "prompt_price",
// "completion_price"}] in the reply's order: a missing name reads "Unknown", the top provider's
// context length wins over the model's own. Fails with "Failed to make HTTP request: {}",
// "HTTP request failed with status: {code} {phrase}" or "Failed to parse JSON response: {}".
// Blocking and bounded by `limit` for the whole exchange; keeps nothing between calls.
Result<nlohmann::ordered_json> fetch_openrouter_models(std::chrono::milliseconds limit = kOpenRouterListLimit);

// The conversion alone, from the reply's body.
Result<nlohmann::ordered_json> read_openrouter_models(std::string_view body);

}  // namespace vl::summary
