#pragma once
// The JSON bodies exchanged with the chat endpoints: three request shapes, written with their
// members in ascending key order, and three reply shapes, read strictly (unknown members skipped,
// a repeated or missing member and a wrong type refused, nothing but white space after them).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "summary/llm_client_provider.hpp"
#include "support/result.hpp"

namespace vl::summary {

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;  // written as its shortest decimal: 0.7f goes out as 0.7
  std::optional<float> top_p;
  bool stream = false;  // written only when true
};

struct OllamaOptions {
  std::uint32_t num_ctx = 0;
  std::optional<std::uint32_t> num_predict;  // the reply limit, written only when set
};

struct OllamaChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  bool think = false;
  OllamaOptions options;
};

struct ClaudeChatRequest {
  std::string model;
  std::uint32_t max_tokens = 16000;
  std::string system;
  std::vector<ChatMessage> messages;
};

// Compact request bodies.
std::string write_body(const ChatRequest& request);
std::string write_body(const OllamaChatRequest& request);
std::string write_body(const ClaudeChatRequest& request);

struct MessageContent {
  std::string content;  // null refused
  static Result<MessageContent> from_json(const nlohmann::json& value);
};

struct Choice {
  MessageContent message;
  static Result<Choice> from_json(const nlohmann::json& value);
};

struct ChatResponse {
  std::vector<Choice> choices;
  static Result<ChatResponse> from_json(const nlohmann::json& value);
};

struct OllamaChatResponse {
  MessageContent message;
  static Result<OllamaChatResponse> from_json(const nlohmann::json& value);
};

struct ClaudeChatContent {
  std::optional<std::string> text;  // absent and null both mean no text
  static Result<ClaudeChatContent> from_json(const nlohmann::json& value);
};

struct ClaudeChatResponse {
  std::vector<ClaudeChatContent> content;
  static Result<ClaudeChatResponse> from_json(const nlohmann::json& value);
};

}  // namespace vl::summary
