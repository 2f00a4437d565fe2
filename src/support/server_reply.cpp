/*
 * Draws a short message out of an HTTP reply body, and adds or strips the path at the end of an
 * endpoint. `refusal_text` puts what `server_message` finds after the status text, or gives the
 * status text alone when the body offers nothing fit to show. The endpoint functions compare plain
 * text and parse no URL.
 */
#include "support/server_reply.hpp"

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace vl::http {
namespace {

constexpr std::size_t kPlainLimit = 300;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text(trimmed(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> server_message(std::string_view body) {
  const std::string_view text = trimmed(body);
  if (text.empty()) return std::nullopt;
  if (text.front() == '{' || text.front() == '[') {
    // Malformed JSON comes back discarded instead of throwing. An array may parse but has no named
    // members, so it yields nothing either.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    // An `error` object without a usable message falls through to the top-level members, since
    // `text_member` takes only strings.
    if (auto it = json.find("error"); it != json.end()) {
      if (it->is_object())
        if (auto message = text_member(*it, "message")) return message;
      if (auto message = text_member(json, "error")) return message;
    }
    if (auto message = text_member(json, "message")) return message;
    return text_member(json, "detail");
  }
  // Markup, long text and several lines do not fit a one-line message; the limit counts bytes
  // after trimming.
  if (text.front() == '<' || text.size() > kPlainLimit || text.find('\n') != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

std::string refusal_text(int status, std::string_view body) {
  std::string out = status_text(status);
  if (auto message = server_message(body)) out += ": " + *message;
  return out;
}

std::string endpoint_with_path(std::string_view endpoint, std::string_view path) {
  const std::string_view base = without_trailing_slashes(endpoint);
  // Keeps the path from being added twice: host/v1/ with /v1 gives host/v1.
  if (!path.empty() && base.ends_with(path)) return std::string(base);
  return std::string(base) + std::string(path);
}

std::string endpoint_without_path(std::string_view endpoint, std::string_view path) {
  std::string_view base = without_trailing_slashes(endpoint);
  if (!path.empty() && base.ends_with(path)) base.remove_suffix(path.size());
  // Removing the path can bare another slash: host//v1 without /v1 leaves host/, then host.
  return std::string(without_trailing_slashes(base));
}

}  // namespace vl::http
