/*
 * Builds provider replies as JSON text from a few values the test cares about and fixed filler for
 * the rest. The functions are independent and keep no state: they return either one body or a list
 * of stream parts to send in order. Lists are made with json::array() so that empty input gives []
 * rather than null. Keys come out in alphabetical order, not as written here, and dump() throws on
 * text that is not valid UTF-8.
 */
#include "fakes/provider_wire.hpp"

#include <nlohmann/json.hpp>

namespace vl::test::wire {

using nlohmann::json;

std::string openai_chat(const std::vector<std::string>& contents) {
  json choices = json::array();
  // The index follows the order of the input, so two contents give choices 0 and 1; the usage
  // numbers below stay the same however many there are.
  for (std::size_t i = 0; i < contents.size(); ++i)
    choices.push_back({{"index", i},
                       {"message", {{"role", "assistant"}, {"content", contents[i]}, {"refusal", nullptr}}},
                       {"logprobs", nullptr},
                       {"finish_reason", "stop"}});
  return json{{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", "gpt-4o"},
              {"choices", choices},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}}}
      .dump();
}

std::string openai_models(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "system"}});
  return json{{"object", "list"}, {"data", data}}.dump();
}

std::string anthropic_message(const std::vector<std::pair<std::string, std::string>>& blocks) {
  json content = json::array();
  for (const auto& [type, text] : blocks) {
    // For a type other than "text" the given text is ignored and a tool-like block with an empty
    // input object is written. Several such blocks share one id, and stop_reason remains
    // "end_turn".
    if (type == "text") content.push_back({{"type", "text"}, {"text", text}});
    else content.push_back({{"type", type}, {"id", "toolu_1"}, {"name", "x"}, {"input", json::object()}});
  }
  return json{{"id", "msg_1"},       {"type", "message"},      {"role", "assistant"},
              {"model", "claude-x"}, {"content", content},     {"stop_reason", "end_turn"},
              {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}}
      .dump();
}

std::string anthropic_models(const std::vector<std::pair<std::string, std::string>>& models) {
  json data = json::array();
  for (const auto& [id, name] : models) {
    json item{{"type", "model"}, {"id", id}, {"created_at", "2025-01-01T00:00:00Z"}};
    if (!name.empty()) item["display_name"] = name;
    data.push_back(item);
  }
  return json{{"data", data}, {"has_more", false}, {"first_id", nullptr}, {"last_id", nullptr}}.dump();
}

// Each element is a whole event with the blank line that ends it, so a caller can send or delay
// them one by one. Two pieces give three elements. No chunk has a finish reason; the end shows
// only in the closing line.
std::vector<std::string> openai_chat_events(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& piece : pieces)
    out.push_back("data: " +
                  json{{"id", "chatcmpl-1"},
                       {"object", "chat.completion.chunk"},
                       {"choices", json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}})}}
                      .dump() +
                  "\n\n");
  // This marker is not JSON, so a reader has to recognise it before parsing.
  out.push_back("data: [DONE]\n\n");
  return out;
}

// One JSON object per line, without the "data: " prefix of server-sent events; the line feed is
// what separates the objects.
std::vector<std::string> ollama_chat_lines(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& piece : pieces)
    out.push_back(json{{"model", "llama3.2"}, {"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}
                      .dump() +
                  "\n");
  // The closing line has empty content, so joining the contents of all lines gives exactly the
  // pieces.
  out.push_back(json{{"model", "llama3.2"}, {"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true},
                     {"done_reason", "stop"}}
                    .dump() +
                "\n");
  return out;
}

std::string ollama_chat(const std::string& content) {
  return json{{"model", "llama3.2"},
              {"created_at", "2025-01-01T00:00:00Z"},
              {"message", {{"role", "assistant"}, {"content", content}}},
              {"done_reason", "stop"},
              {"done", true},
              {"total_duration", 1000}}
      .dump();
}

std::string ollama_tags(const std::vector<std::pair<std::string, std::int64_t>>& models) {
  json list = json::array();
  // The one name fills both "name" and "model"; the other details are equal for all entries, so
  // tests can tell models apart by name and size only.
  for (const auto& [name, size] : models)
    list.push_back({{"name", name},
                    {"model", name},
                    {"modified_at", "2025-05-01T10:00:00.000000+02:00"},
                    {"size", size},
                    {"digest", "abc123"},
                    {"details", {{"format", "gguf"}, {"family", "llama"}}}});
  return json{{"models", list}}.dump();
}

// `model_info_json` must be valid JSON, as parse() throws otherwise. It is parsed so that it lands
// in the body as a nested value and not as a quoted string.
std::string ollama_show(const std::string& family, const std::string& modelfile, const std::string& model_info_json) {
  json body{{"license", "MIT"},
            {"modelfile", modelfile},
            {"parameters", "stop \"<|end|>\""},
            {"template", "{{ .Prompt }}"},
            {"details", {{"format", "gguf"}, {"family", family}, {"parameter_size", "3.2B"}}},
            {"model_info", json::parse(model_info_json)}};
  return body.dump();
}

// `completed` is not checked against `total`, so a test can send any progress, a total of 0
// included.
std::string ollama_pull_line(std::uint64_t completed, std::uint64_t total) {
  return json{{"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", total}, {"completed", completed}}.dump() +
         "\n";
}

std::string openai_transcription(const std::string& text) {
  return json{{"text", text}, {"usage", {{"type", "duration"}, {"seconds", 1}}}}.dump();
}

std::string openai_verbose_transcription(const std::vector<std::tuple<double, double, std::string>>& segments) {
  json list = json::array();
  std::string text;
  for (const auto& [start, end, said] : segments) {
    // The size is read before the element is added, so ids run 0, 1, 2.
    list.push_back({{"id", list.size()}, {"seek", 0}, {"start", start}, {"end", end}, {"text", said},
                    {"tokens", json::array()}, {"temperature", 0.0}, {"avg_logprob", -0.25},
                    {"compression_ratio", 1.3}, {"no_speech_prob", 0.02}});
    // Texts are joined without a separator, so the segments must bring their own spaces: "Hello"
    // and " world" give "Hello world".
    text += said;
  }
  // The end of the last segment stands for the whole length: segments 0 to 1.5 and 1.5 to 3 give
  // 3. back() on an empty list would be undefined, hence the 0.
  const double duration = segments.empty() ? 0.0 : std::get<1>(segments.back());
  return json{{"task", "transcribe"}, {"language", "english"}, {"duration", duration}, {"text", text}, {"segments", list}}.dump();
}

// The word list stays empty whatever the transcript is. json::array() is spelled out for channels
// and alternatives because braces holding only key and value pairs would become an object.
std::string deepgram_listen(const std::string& transcript, double confidence) {
  json words = json::array();
  json alternative{{"transcript", transcript}, {"confidence", confidence}, {"words", words}};
  return json{{"metadata", {{"request_id", "00000000-0000-0000-0000-000000000001"}, {"channels", 1}}},
              {"results", {{"channels", json::array({{{"alternatives", json::array({alternative})}}})}}}}
      .dump();
}

}  // namespace vl::test::wire
