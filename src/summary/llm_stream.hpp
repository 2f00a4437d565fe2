#pragma once
// Reading a chat answer that came streamed: server-sent events of OpenAI-style chunks
// ("data: {...}" lines up to "data: [DONE]") or Ollama's lines of JSON, one per piece. Pure.
#include <optional>
#include <string>
#include <string_view>

#include "summary/llm_client_provider.hpp"
#include "support/result.hpp"

namespace vl::summary {

// The answer's text joined from its pieces, untrimmed; none when `body` is one whole answer (a
// server that does not stream), to be read as such. A piece that carries an error fails with
// "LLM API request failed: <its message>"; a piece that is no JSON with "Failed to parse LLM
// response: ...".
std::optional<Result<std::string>> streamed_reply_text(LlmProvider provider, std::string_view body);

}  // namespace vl::summary
