/*
 * Turns the three request structs into compact JSON text and reads decoded replies back into
 * structs. send_completion fills a request and passes it to the write_body overload for its type,
 * which builds a JSON object and dumps it. On the way back each from_json takes one member of its
 * object, and the reply types nest: a ChatResponse holds Choices, and a Choice holds a
 * MessageContent. The functions share no state, so calls may come in any order.
 */
#include "summary/llm_client_bodies.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "support/json.hpp"

namespace vl::summary {
namespace {

// nlohmann::json keeps object members sorted by key, which is the order these bodies go out in.
nlohmann::json messages_json(const std::vector<ChatMessage>& messages) {
  // Starts as an array because a default json value is null, and an empty message list would then
  // go out as null instead of [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

// The number the person typed: the shortest decimal that reads back as this float, so 0.2f goes
// out as 0.2 rather than as its widened double 0.20000000298023224.
double as_typed(float value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  // from_chars leaves its target untouched on failure, so the plain widening stands as the
  // fallback.
  double widened = static_cast<double>(value);
  std::from_chars(digits, end, widened);
  return widened;
}

}  // namespace

std::string write_body(const ChatRequest& r) {
  nlohmann::json body{{"model", r.model}, {"messages", messages_json(r.messages)}};
  // An unset option is left out altogether, not sent as null.
  if (r.max_tokens) body["max_tokens"] = *r.max_tokens;
  if (r.temperature) body["temperature"] = as_typed(*r.temperature);
  if (r.top_p) body["top_p"] = as_typed(*r.top_p);
  if (r.stream) body["stream"] = true;
  return json::dump_compact(body);
}

std::string write_body(const OllamaChatRequest& r) {
  nlohmann::json options{{"num_ctx", r.options.num_ctx}};
  if (r.options.num_predict) options["num_predict"] = *r.options.num_predict;
  // stream is written even when false, since Ollama streams its answer when the member is absent.
  nlohmann::json body{{"model", r.model},
                      {"messages", messages_json(r.messages)},
                      {"stream", r.stream},
                      {"think", r.think},
                      {"options", std::move(options)}};
  return json::dump_compact(body);
}

std::string write_body(const ClaudeChatRequest& r) {
  nlohmann::json body{
      {"model", r.model}, {"max_tokens", r.max_tokens}, {"system", r.system}, {"messages", messages_json(r.messages)}};
  return json::dump_compact(body);
}

Result<MessageContent> MessageContent::from_json(const nlohmann::json& v) {
  MessageContent out;
  VL_TRY(json::read_record(v, "MessageContent", {json::field("content", out.content)}));
  return out;
}

Result<Choice> Choice::from_json(const nlohmann::json& v) {
  Choice out;
  VL_TRY(json::read_record(v, "Choice", {json::field("message", out.message)}));
  return out;
}

Result<ChatResponse> ChatResponse::from_json(const nlohmann::json& v) {
  ChatResponse out;
  VL_TRY(json::read_record(v, "ChatResponse", {json::field("choices", out.choices)}));
  return out;
}

Result<OllamaChatResponse> OllamaChatResponse::from_json(const nlohmann::json& v) {
  OllamaChatResponse out;
  VL_TRY(json::read_record(v, "OllamaChatResponse", {json::field("message", out.message)}));
  return out;
}

Result<ClaudeChatContent> ClaudeChatContent::from_json(const nlohmann::json& v) {
  ClaudeChatContent out;
  // A block without text still decodes, so reply_text can pass over it to the first block that has
  // some.
  VL_TRY(json::read_record(v, "ClaudeChatContent", {json::field("text", out.text)}));
  return out;
}

Result<ClaudeChatResponse> ClaudeChatResponse::from_json(const nlohmann::json& v) {
  ClaudeChatResponse out;
  VL_TRY(json::read_record(v, "ClaudeChatResponse", {json::field("content", out.content)}));
  return out;
}

}  // namespace vl::summary
