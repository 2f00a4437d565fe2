#pragma once
// The chat models Groq offers for a key (`get_groq_models`), with its fallback list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openai/model_list.hpp"

namespace vl::groq {

struct GroqModel {
  std::string id;
  std::optional<std::string> owned_by;  // null on the wire when Groq gave none
};

// Names no speech, embedding, guard or tool-use model.
bool is_groq_chat_model(std::string_view id);
std::vector<GroqModel> groq_fallback_models();

const openai::HostedProvider& groq_provider();

}  // namespace vl::groq
