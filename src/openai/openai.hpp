#pragma once
// The chat models OpenAI offers for a key (`get_openai_models`), with its fallback list.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openai/model_list.hpp"

namespace vl::openai {

struct OpenAIModel {
  std::string id;
};

// Begins with gpt-, o1-, o3-, o4- or chatgpt- and names no embedding, speech, image or legacy model.
bool is_openai_chat_model(std::string_view id);
std::vector<OpenAIModel> openai_fallback_models();

const HostedProvider& openai_provider();

}  // namespace vl::openai
