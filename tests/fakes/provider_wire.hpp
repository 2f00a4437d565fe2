#pragma once
// Reply bodies in the providers' own wire formats, for the fakes.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vl::test::wire {

// OpenAI-style chat completion with one choice per content.
std::string openai_chat(const std::vector<std::string>& contents);
// OpenAI-style model list: {"object":"list","data":[{"id","object":"model","created","owned_by"}]}.
std::string openai_models(const std::vector<std::string>& ids);
// Anthropic messages reply; each element is (type, text) with an empty text for a non-text block.
std::string anthropic_message(const std::vector<std::pair<std::string, std::string>>& blocks);
// Anthropic model list with display names (empty: the key left out).
std::string anthropic_models(const std::vector<std::pair<std::string, std::string>>& models);
// Ollama /api/chat reply (stream false).
std::string ollama_chat(const std::string& content);
// A streamed answer, one piece per element: OpenAI-style server-sent events ("data: {chunk}"
// with a delta each, then "data: [DONE]"; the last element is that line), or Ollama's lines
// of JSON (the last one "done": true).
std::vector<std::string> openai_chat_events(const std::vector<std::string>& pieces);
std::vector<std::string> ollama_chat_lines(const std::vector<std::string>& pieces);
// Ollama /api/tags with (name, size) pairs.
std::string ollama_tags(const std::vector<std::pair<std::string, std::int64_t>>& models);
// Ollama /api/show.
std::string ollama_show(const std::string& family, const std::string& modelfile, const std::string& model_info_json);
// Ollama pull stream line ({"status", "digest", "total", "completed"}) with its line feed.
std::string ollama_pull_line(std::uint64_t completed, std::uint64_t total);

// OpenAI-style /audio/transcriptions reply (response_format json): {"text": ...}.
std::string openai_transcription(const std::string& text);
// The same in response_format "verbose_json": the whole text and one segment per (start, end,
// text), times in seconds from the start of the sent audio.
std::string openai_verbose_transcription(const std::vector<std::tuple<double, double, std::string>>& segments);
// Deepgram-style /v1/listen reply with one channel and one alternative.
std::string deepgram_listen(const std::string& transcript, double confidence);

}  // namespace vl::test::wire
