#include "summary/llm_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

#include "anthropic/base_address.hpp"
#include "groq/base_address.hpp"
#include "ollama/endpoint.hpp"
#include "openai/base_address.hpp"
#include "summary/llm_client_bodies.hpp"
#include "summary/llm_client_cleanup.hpp"
#include "summary/llm_stream.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"
#include "support/server_reply.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::llm_client";
constexpr std::string_view kCancelled = "Summary generation was cancelled";

Error no_text_content() { return fail("No text content in LLM response"); }
Error custom_endpoint_missing() { return fail("Custom OpenAI endpoint not configured"); }
Error invalid_api_key() { return fail("Invalid API key format"); }
Error invalid_authorization() { return fail("Invalid authorization header"); }

std::string timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("LLM request timed out after {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string silence_text(std::chrono::milliseconds limit) {
  return fmt::format("LLM request timed out: the server sent nothing for {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string stall_text(std::chrono::milliseconds limit) {
  return fmt::format("LLM answer stalled: the server stopped sending its answer and sent nothing for {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The servers that are asked for their answer piece by piece, so that a slow but working one is
// told from a hung one by the gaps between pieces rather than by the time the whole answer takes.
bool asks_for_stream(LlmProvider provider) {
  return provider == LlmProvider::CustomOpenAI || provider == LlmProvider::Ollama;
}

// A refusal that says the server cannot stream (it is then asked for one whole answer).
bool refuses_stream(int status, std::string_view body) {
  if (status != 400 && status != 422 && status != 501) return false;
  const auto message = http::server_message(body);
  return message && text::to_lower(*message).find("stream") != std::string::npos;
}

// Headers by lower-case name, so that a later value replaces an earlier one of the same name.
class HeaderSet {
 public:
  void set(std::string name, std::string value) {
    name = to_lower_ascii(std::move(name));
    for (auto& h : headers_)
      if (h.name == name) {
        h.value = std::move(value);
        return;
      }
    headers_.push_back({std::move(name), std::move(value)});
  }
  http::Headers take() { return std::move(headers_); }

  static std::string to_lower_ascii(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

 private:
  http::Headers headers_;
};

// The runner observes one token; the owner's stop ends the generation like the user's cancel.
std::optional<rt::CancelToken> builtin_token(const CompletionParams& p) {
  if (!p.stop_token) return p.cancellation_token;
  rt::CancelToken either = p.stop_token->child();
  if (p.cancellation_token) p.cancellation_token->on_cancel([either] { either.cancel(); });
  return either;
}

Result<std::string> run_builtin(const CompletionParams& p) {
  if (!p.app_data_dir) return fail("app_data_dir is required for BuiltInAI provider");
  if (!p.builtin_generator) return fail(std::string(builtin_unavailable_text()));
  return p.builtin_generator(*p.app_data_dir, p.model_name, p.system_prompt, p.user_prompt, builtin_token(p));
}

std::vector<ChatMessage> both_prompts(const CompletionParams& p) {
  return {{"system", p.system_prompt}, {"user", p.user_prompt}};
}

template <class Reply>
Result<Reply> parse_reply(const std::string& body) {
  auto reply = json::decode_text<Reply>(body);
  if (!reply) return fail("Failed to parse LLM response: " + reply.error_text());
  return reply;
}

Result<std::string> reply_text(LlmProvider provider, const std::string& body) {
  if (auto streamed = streamed_reply_text(provider, body)) {
    if (!*streamed) return streamed->error();
    log::info(kTarget, "🐞 Streamed LLM response received from {}", display_name(provider));
    return clean_llm_output(text::trim(streamed->value()));
  }
  if (provider == LlmProvider::Ollama) {
    auto reply = parse_reply<OllamaChatResponse>(body);
    if (!reply) return reply.error();
    log::info(kTarget, "🐞 LLM Response received from Ollama");
    return clean_llm_output(text::trim(reply->message.content));
  }
  if (provider == LlmProvider::Claude) {
    auto reply = parse_reply<ClaudeChatResponse>(body);
    if (!reply) return reply.error();
    log::info(kTarget, "🐞 LLM Response received from Claude");
    for (const auto& block : reply->content)
      if (block.text) return std::string(text::trim(*block.text));
    return no_text_content();
  }
  auto reply = parse_reply<ChatResponse>(body);
  if (!reply) return reply.error();
  log::info(kTarget, "🐞 LLM Response received from {}", display_name(provider));
  if (reply->choices.empty()) return fail("No content in LLM response");
  return clean_llm_output(text::trim(reply->choices.front().message.content));
}

}  // namespace

std::uint32_t ollama_num_ctx(std::size_t prompt_bytes, std::optional<std::uint32_t> window) {
  double estimate = std::ceil(static_cast<double>(prompt_bytes) * 0.35);
  estimate = std::min(estimate, 4294967295.0);
  const auto tokens = static_cast<std::uint64_t>(estimate);
  const std::uint64_t blocks = (tokens + 1023) / 1024 * 1024;
  std::uint64_t num_ctx = std::max<std::uint64_t>(blocks + 4096, 4096);
  // A larger window than the model has is more than the server can hold.
  if (window && *window > 0) num_ctx = std::min<std::uint64_t>(num_ctx, *window);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(num_ctx, 4294967295u));
}

std::string_view builtin_unavailable_text() { return "Built-in AI is not available in this build"; }

std::string openrouter_base_address() {
  return BaseAddress{"VANTIRO_OPENROUTER_BASE_URL", "https://openrouter.ai"}.get();
}

namespace {

enum class Answer {
  whole,           // one answer, the client's first-byte limit (hosted providers)
  streamed,        // piece by piece: the first-token limit covers the first piece
  whole_fallback,  // one answer from a server that cannot stream: it may take the whole limit
};

// One request; `stream_refused` is set when a streamed request is refused for its streaming.
Result<std::string> send_completion(const CompletionParams& p, Answer answer, bool* stream_refused) {
  const bool stream = answer == Answer::streamed;
  const LlmHttpClient default_client;
  const LlmHttpClient& client = p.client ? *p.client : default_client;
  const auto stopped = [&p] { return p.stop_token && p.stop_token->is_cancelled(); };
  if ((p.cancellation_token && p.cancellation_token->is_cancelled()) || stopped()) return fail(std::string(kCancelled));
  if (p.provider == LlmProvider::BuiltInAI) return run_builtin(p);

  HeaderSet headers;
  std::string url;
  switch (p.provider) {
    case LlmProvider::OpenAI: url = openai::base_address() + "/v1/chat/completions"; break;
    case LlmProvider::Groq: url = groq::base_address() + "/openai/v1/chat/completions"; break;
    case LlmProvider::OpenRouter: url = openrouter_base_address() + "/api/v1/chat/completions"; break;
    case LlmProvider::Ollama: url = p.ollama_endpoint.value_or(ollama::default_endpoint()) + "/api/chat"; break;
    case LlmProvider::Claude:
      url = anthropic::base_address() + "/v1/messages";
      if (!http::is_valid_header_value(p.api_key)) return invalid_api_key();
      headers.set("x-api-key", p.api_key);
      headers.set("anthropic-version", "2023-06-01");
      break;
    case LlmProvider::CustomOpenAI:
      if (!p.custom_endpoint) return custom_endpoint_missing();
      url = http::endpoint_with_path(*p.custom_endpoint, "/chat/completions");
      break;
    case LlmProvider::BuiltInAI: break;
  }
  // No key, no credential header: a proxy that checks the header would refuse an empty one.
  if (p.provider != LlmProvider::Claude && !text::trim(p.api_key).empty()) {
    const std::string bearer = "Bearer " + p.api_key;
    if (!http::is_valid_header_value(bearer)) return invalid_authorization();
    headers.set("authorization", bearer);
  }
  if (p.provider == LlmProvider::CustomOpenAI && p.extra_headers) {
    for (const auto& [name, value] : *p.extra_headers) {
      if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) continue;
      if (HeaderSet::to_lower_ascii(name) == "authorization") continue;
      headers.set(name, value);
    }
  }
  headers.set("content-type", "application/json");

  std::string body;
  if (p.provider == LlmProvider::Ollama) {
    OllamaChatRequest request{p.model_name, both_prompts(p), stream, false, {}};
    request.options.num_ctx = ollama_num_ctx(p.system_prompt.size() + p.user_prompt.size(), p.context_window);
    request.options.num_predict = p.max_tokens;
    log::info(kTarget, "🐞 Ollama num_ctx sized to {} tokens", request.options.num_ctx);
    body = write_body(request);
  } else if (p.provider == LlmProvider::Claude) {
    body = write_body(ClaudeChatRequest{p.model_name, 16000, p.system_prompt, {{"user", p.user_prompt}}});
  } else {
    ChatRequest request{p.model_name, both_prompts(p), std::nullopt, std::nullopt, std::nullopt};
    if (p.provider == LlmProvider::CustomOpenAI) {
      request.max_tokens = p.max_tokens;
      request.temperature = p.temperature;
      request.top_p = p.top_p;
    }
    request.stream = stream;
    body = write_body(request);
  }
  log::info(kTarget, "🐞 LLM Request to {}: model={}", display_name(p.provider), p.model_name);

  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = headers.take();
  request.body = std::move(body);
  // A stream that is sending is never cut: its first piece has the first-token limit, the others
  // the stall limit between them.
  request.timeout = stream ? std::chrono::milliseconds(0) : client.request_timeout;
  // A server that cannot stream sends its first byte once the whole answer is written.
  const auto first_byte = answer == Answer::whole_fallback ? client.request_timeout
                          : stream                         ? client.first_token_timeout
                                                           : client.first_byte_timeout;
  request.first_byte_timeout = first_byte;
  request.stall_timeout = client.stall_timeout;
  // Whether a byte of the answer's body has come: a silence before it is the first-token wait.
  auto body_begun = std::make_shared<std::atomic<bool>>(false);
  request.on_progress = [body_begun](std::uint64_t, std::uint64_t) { body_begun->store(true); };
  // The token counts until the response head has come, or throughout a streamed answer.
  auto head_status = std::make_shared<std::atomic<int>>(0);
  request.on_head = [head_status](const http::ResponseHead& head) {
    head_status->store(head.status > 0 ? head.status : 1);
    return true;
  };
  if (p.cancellation_token || p.stop_token) {
    request.cancelled = [token = p.cancellation_token, stop = p.stop_token, head_status, stream] {
      if (stop && stop->is_cancelled()) return true;
      return token && (stream || head_status->load() == 0) && token->is_cancelled();
    };
  }
  auto response = client.send(request);
  if (!response && stopped()) return fail(std::string(kCancelled));
  if (!response) {
    const int status = head_status->load();
    if (status != 0) {
      // A streamed answer can end in its middle for reasons of its own, told as such.
      const auto kind = http::error_kind(response.error());
      if (stream && kind == http::ErrorKind::cancelled) return fail(std::string(kCancelled));
      if (stream && kind == http::ErrorKind::stalled)
        return fail(body_begun->load() ? stall_text(client.stall_timeout) : silence_text(first_byte));
      if (stream && kind == http::ErrorKind::timed_out) return fail(timeout_text(client.request_timeout));
      if (status >= 200 && status <= 299) return fail("Failed to parse LLM response: " + response.error_text());
      return fail("LLM API request failed: Unknown error");
    }
    switch (http::error_kind(response.error())) {
      case http::ErrorKind::cancelled: return fail(std::string(kCancelled));
      case http::ErrorKind::timed_out:
      case http::ErrorKind::connect_timed_out: return fail(timeout_text(client.request_timeout));
      case http::ErrorKind::stalled: return fail(silence_text(first_byte));
      default: return fail("Failed to send request to LLM: " + response.error_text());
    }
  }
  if (response->status < 200 || response->status > 299) {
    log::warn(kTarget, "LLM API answered {}", http::status_text(response->status));
    if (stream_refused) *stream_refused = stream && refuses_stream(response->status, response->body);
    const std::vector<std::string> secrets{p.api_key};
    return fail("LLM API request failed: " +
                text::redact_secrets(http::refusal_text(response->status, response->body), secrets));
  }
  return reply_text(p.provider, response->body);
}

}  // namespace

Result<std::string> generate_completion(const CompletionParams& p) {
  if (!asks_for_stream(p.provider)) return send_completion(p, Answer::whole, nullptr);
  bool stream_refused = false;
  auto reply = send_completion(p, Answer::streamed, &stream_refused);
  if (reply || !stream_refused) return reply;
  log::info(kTarget, "The server cannot stream its answer; asking for the whole answer at once");
  return send_completion(p, Answer::whole_fallback, nullptr);
}

}  // namespace vl::summary
