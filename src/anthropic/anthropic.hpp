#pragma once
// The Claude models Anthropic offers for a key (`get_anthropic_models`), with its fallback list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openai/model_list.hpp"

namespace vl::anthropic {

struct AnthropicModel {
  std::string id;
  std::optional<std::string> display_name;  // null on the wire when Anthropic gave none
};

// Begins with "claude-" in any letter case.
bool is_claude_model(std::string_view id);
std::vector<AnthropicModel> anthropic_fallback_models();

const openai::HostedProvider& anthropic_provider();

}  // namespace vl::anthropic
