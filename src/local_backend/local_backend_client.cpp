/*
 * Sends JSON requests to the local back end and turns the answers into typed results. A profile
 * method builds its body and calls the shared template, which has request_text carry out the HTTP
 * exchange and then picks the decoder by result type. An answer outside 200 to 299 becomes an
 * error, so the decoder sees only successful bodies. The template is defined here and not in a
 * header, so other sources can use it only for the result types instantiated below.
 */
#include "local_backend/local_backend_client.hpp"

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::local_backend {
namespace {

constexpr const char* kTarget = "app_lib::api::api";
constexpr std::size_t kLoggedBodyChars = 200;

// Compares exactly, so the caller must raise the letters first. Other methods, such as PATCH or
// HEAD, are refused.
bool is_supported_method(const std::string& upper) {
  return upper == "GET" || upper == "PUT" || upper == "POST" || upper == "DELETE";
}

// Only a to z are raised: a full case mapping would turn "poſt" into POST.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Logs and returns the same text, so the log and the caller's message agree; the move has to come
// after the logging.
Error logged(std::string text) {
  log::error(kTarget, "{}", text);
  return Error(std::move(text));
}

// Declared without a general body: a result type that has no specialisation breaks the build and
// is not decoded by some default.
template <typename T>
Result<T> decode_answer(const std::string& text);

template <>
Result<Profile> decode_answer<Profile>(const std::string& text) {
  return json::decode_text<Profile>(text);
}

// ordered_json keeps the keys in the order the server sent them, which plain nlohmann::json would
// sort.
template <>
Result<nlohmann::ordered_json> decode_answer<nlohmann::ordered_json>(const std::string& text) {
  return json::parse_strict_ordered(text);
}

}  // namespace

LocalBackendClient::LocalBackendClient(LocalBackendOptions options) : options_(std::move(options)) {}

std::string LocalBackendClient::get_local_backend_url() const {
  log::info(kTarget, "Using hardcoded server URL: {}", options_.base_url);
  return options_.base_url;
}

Result<std::string> LocalBackendClient::request_text(std::string_view method, std::string_view path,
                                                     const std::optional<std::string>& token,
                                                     const std::optional<std::string>& body,
                                                     const std::optional<ExtraHeaders>& extra_headers) const {
  // The two parts are joined as they are, so the path has to bring its own leading slash, as
  // "/get-profile" does.
  const std::string url = get_local_backend_url() + std::string(path);
  log::info(kTarget, "Making {} request to: {}", method, url);
  http::Request request;
  // The request carries the raised form, so "post" is sent as POST, while the refusal quotes the
  // caller's own spelling.
  request.method = ascii_upper(method);
  if (!is_supported_method(request.method)) return fail(fmt::format("Unsupported HTTP method: {}", method));
  request.url = url;
  request.connect_timeout = options_.connect_timeout;
  request.timeout = options_.timeout;
  // Lets a set stop flag end the request while it is still running.
  request.cancelled = [this] { return stopped_.load(); };
  if (token) {
    log::info(kTarget, "Adding authorization header");
    // The value goes into the header only; the log line above says that there is a token, not what
    // it is.
    request.headers.push_back({"Authorization", "Bearer " + *token});
  } else {
    log::warn(kTarget, "No auth token provided, making unauthenticated request");
  }
  // Added to every request, also to one without a body. Extra headers are appended after it and
  // replace nothing already in the list.
  request.headers.push_back({"Content-Type", "application/json"});
  if (extra_headers)
    for (const auto& [name, value] : *extra_headers) request.headers.push_back({name, value});
  // A header that outside text could end early is refused here rather than sent; its value may
  // be a secret and stays out of the text.
  for (const auto& header : request.headers)
    if (!http::is_valid_header_name(header.name) || !http::is_valid_header_value(header.value))
      return logged(fmt::format("Request failed: invalid value for the {} header", header.name));
  if (body) request.body = *body;

  // The head tells a failure while the body was read from one before any answer.
  std::optional<int> answered;
  request.on_head = [&answered](const http::ResponseHead& head) {
    answered = head.status;
    log::info(kTarget, "Response status: {}", http::status_text(head.status));
    // True lets the transfer go on, because the body is needed for the result or for the error
    // text.
    return true;
  };
  auto response = http::send(request);
  // Three failures are told apart. With no head at all the request itself failed; with a 200 whose
  // body broke off, the text is "Failed to read response"; with a 500 whose body broke off, the
  // status is reported with "Unknown error" in place of the body.
  if (!response) {
    if (!answered) return logged("Request failed: " + response.error_text());
    if (*answered >= 200 && *answered <= 299) return logged("Failed to read response: " + response.error_text());
    return logged(fmt::format("HTTP {}: Unknown error", http::status_text(*answered)));
  }
  // Logs the status only when the head callback did not, so it appears once per answer.
  if (!answered) log::info(kTarget, "Response status: {}", http::status_text(response->status));
  if (response->status < 200 || response->status > 299)
    return logged(fmt::format("HTTP {}: {}", http::status_text(response->status), response->body));
  // Only the first 200 characters are logged; the caller still gets the whole body.
  log::info(kTarget, "Response body: {}", text::truncate_chars(response->body, kLoggedBodyChars));
  return std::move(response->body);
}

// Despite the name, the method is the caller's choice and is passed straight on. Errors from
// request_text come back unchanged, without a second log entry; only a decoding failure is logged
// here.
template <typename T>
Result<T> LocalBackendClient::post_to_local_backend(std::string_view method, std::string_view path,
                                                    const std::optional<std::string>& token,
                                                    const std::optional<std::string>& body,
                                                    const std::optional<ExtraHeaders>& extra_headers) const {
  auto text = request_text(method, path, token, body, extra_headers);
  if (!text) return text.error();
  auto decoded = decode_answer<T>(*text);
  if (!decoded) return logged("Failed to parse JSON: " + decoded.error_text());
  return decoded;
}

// These instantiations make the template linkable from other sources. A new result type needs both
// a line here and its own decode_answer.
template Result<Profile> LocalBackendClient::post_to_local_backend<Profile>(
    std::string_view, std::string_view, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<ExtraHeaders>&) const;
template Result<nlohmann::ordered_json> LocalBackendClient::post_to_local_backend<nlohmann::ordered_json>(
    std::string_view, std::string_view, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<ExtraHeaders>&) const;

// The address travels in the JSON body and not in the URL, so it does not show in the logged
// request line.
Result<Profile> LocalBackendClient::get_profile(const std::string& email,
                                                const std::optional<std::string>& token) const {
  return post_to_local_backend<Profile>("POST", "/get-profile", token, GetProfileRequest{email}.to_json_text());
}

// The answer is returned as the JSON it came as, with no check of its fields; only text that does
// not parse is an error.
Result<nlohmann::ordered_json> LocalBackendClient::save_profile(const std::string& id, const std::string& email,
                                                                const std::optional<std::string>& token) const {
  return post_to_local_backend<nlohmann::ordered_json>("POST", "/save-profile", token,
                                                       SaveProfileRequest{id, email}.to_json_text());
}

// The email goes in the same body as the new company and position.
Result<nlohmann::ordered_json> LocalBackendClient::update_profile(const std::string& email, const std::string& company,
                                                                  const std::string& position,
                                                                  const std::optional<std::string>& token) const {
  return post_to_local_backend<nlohmann::ordered_json>("POST", "/update-profile", token,
                                                       UpdateProfileRequest{email, company, position}.to_json_text());
}

}  // namespace vl::local_backend
