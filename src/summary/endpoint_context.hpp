#pragma once
// The context window a custom OpenAI-compatible server reports for the model it serves.
// Blocking (two short GETs at most); safe from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vl::summary {

inline constexpr std::chrono::seconds kEndpointContextLimit{5};

// Asks the endpoint's "/models" and, when that names no context, the "/props" beside the
// endpoint's "/v1" (both with the endpoint's key and extra headers). Accepted shapes:
//  - "/models": {"data": [entry...]}, the entry whose "id" is the model, or the only entry; its
//    context is the first positive integer among "n_ctx", "meta"."n_ctx", "max_model_len",
//    "context_length", "loaded_context_length", "max_context_length". A training-time size
//    ("n_ctx_train") is not taken: a server may serve a smaller window.
//  - "/props": {"default_generation_settings": {"n_ctx": N}} or {"n_ctx": N}.
// None when neither answers one, or on any failure.
std::optional<std::uint32_t> fetch_endpoint_context(std::string_view endpoint, std::string_view api_key,
                                                    const std::optional<std::map<std::string, std::string>>& headers,
                                                    std::string_view model,
                                                    std::chrono::milliseconds limit = kEndpointContextLimit);

// The context of `model` in a "/models" reply, or of a "/props" reply (model ignored). Pure.
std::optional<std::uint32_t> context_in_models_reply(const nlohmann::json& reply, std::string_view model);
std::optional<std::uint32_t> context_in_props_reply(const nlohmann::json& reply);

}  // namespace vl::summary
