/*
 * Joins the pieces of a streamed chat answer into one text. The body is split into lines and its
 * form is then chosen: for Ollama by whether the whole body parses as one JSON document, for other
 * providers by how the first line begins. The reader for that form goes through the lines in order
 * and fails at the first bad or error piece, giving up the text gathered so far.
 */
#include "summary/llm_stream.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "support/server_reply.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

// The views point into `body`, which must outlive them. Blank lines are dropped and CRLF endings
// lose their '\r', so "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

// Null when the value is no object, the key is absent or its value is not a string, so "content":
// null adds nothing. The pointer leads into `object`, which must stay alive while it is used.
const std::string* string_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The error a piece carries in place of text, in the forms servers send it.
std::optional<std::string> piece_error(const nlohmann::json& piece, std::string_view line) {
  if (!piece.is_object() || !piece.contains("error")) return std::nullopt;
  return http::server_message(line).value_or("the server ended its answer with an error");
}

// Appends the text of one OpenAI-style chunk: a delta, or a whole message from servers that send
// the answer as one last chunk.
void append_chunk_text(const nlohmann::json& chunk, std::string& out) {
  auto choices = chunk.find("choices");
  // A chunk without choices is not an error; it just adds no text.
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  const auto& first = choices->front();
  // A delta without string content, such as one that only names the role, falls through to the
  // forms below. The early returns keep one chunk from being added twice.
  if (auto delta = first.find("delta"); delta != first.end())
    if (const auto* content = string_at(*delta, "content")) return void(out += *content);
  if (auto message = first.find("message"); message != first.end())
    if (const auto* content = string_at(*message, "content")) return void(out += *content);
  if (const auto* content = string_at(first, "text")) out += *content;
}

Result<std::string> read_events(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!line.starts_with("data:")) continue;  // comments, event names, ids
    // The 5 is the length of "data:"; trimming accepts the line with or without a space after the
    // colon.
    const std::string_view payload = text::trim(line.substr(5));
    if (payload == "[DONE]") break;
    // The last argument turns exceptions off, so bad text comes back as a discarded value, tested
    // next.
    const auto chunk = nlohmann::json::parse(payload, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object())
      return fail("Failed to parse LLM response: a piece of the streamed answer is not a JSON object");
    if (auto error = piece_error(chunk, payload)) return fail("LLM API request failed: " + *error);
    append_chunk_text(chunk, out);
  }
  return out;
}

Result<std::string> read_json_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) {
    const auto piece = nlohmann::json::parse(line, nullptr, false);
    if (piece.is_discarded() || !piece.is_object())
      return fail("Failed to parse LLM response: a line of the streamed answer is not a JSON object");
    if (auto error = piece_error(piece, line)) return fail("LLM API request failed: " + *error);
    if (auto message = piece.find("message"); message != piece.end())
      if (const auto* content = string_at(*message, "content")) out += *content;
    // Tested after the append, because the closing piece may carry text too. The is_boolean test
    // comes first since get<bool> throws on other types.
    if (auto done = piece.find("done"); done != piece.end() && done->is_boolean() && done->get<bool>()) break;
  }
  return out;
}

}  // namespace

std::optional<Result<std::string>> streamed_reply_text(LlmProvider provider, std::string_view body) {
  const auto lines = lines_of(body);
  if (lines.empty()) return std::nullopt;
  if (provider == LlmProvider::Ollama) {
    // One JSON document (on one line or several) is a whole answer, unless it is the error a
    // stream can end with at once.
    const auto whole = nlohmann::json::parse(body, nullptr, false);
    // Several objects in a row are not one JSON document, so a stream of two or more pieces is
    // discarded here and goes on to read_json_lines.
    if (!whole.is_discarded()) {
      if (auto error = piece_error(whole, body)) return fail("LLM API request failed: " + *error);
      return std::nullopt;
    }
    return read_json_lines(lines);
  }
  const std::string_view first = text::trim(lines.front());
  // A stream may open with a comment (":") or an event name before its first data line.
  if (!first.starts_with("data:") && !first.starts_with(":") && !first.starts_with("event:")) return std::nullopt;
  return read_events(lines);
}

}  // namespace vl::summary
