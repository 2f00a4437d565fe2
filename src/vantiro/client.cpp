/*
 * Sends HTTP requests for the connected account and maps their outcomes to results. There are two
 * paths: request() hands out a prepared v4 request that the caller completes and sends, while
 * get_body() sends a root-base GET at once and turns anything but a readable 2xx body into an
 * error text. Both end in send_keeping_head(), which keeps a received status even when the body
 * breaks off. Cancellation travels as a function copied from the client into each request.
 * Contact-search rows are flattened for the interface at the end.
 */
#include "vantiro/client.hpp"

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "runtime/program_closing.hpp"
#include "shell/app.hpp"
#include "vantiro/hosts.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::client";

bool form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 and not negative ones. "/"
  // is 0x2F: the high half picks "2" and the low half "F", giving "%2F".
  for (unsigned char c : text) {
    if (form_safe(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string with_query(std::string url, const QueryPairs& query) {
  // The "?" is added without looking at the URL, so a URL passed with pairs must not already hold
  // a query.
  if (query.empty()) return url;
  return url + "?" + form_urlencode(query);
}

// Sends and keeps apart "no answer" from "an answer whose body broke off".
Result<ServiceAnswer> send_keeping_head(http::Request request) {
  // Filled by the callback below during the transfer; still empty afterwards means that no
  // response head arrived.
  std::optional<int> head;
  request.on_head = [&head](const http::ResponseHead& h) {
    head = h.status;
    return true;
  };
  auto response = http::send(request);
  if (response) return ServiceAnswer{response->status, std::move(response->body)};
  if (!head) return response.error();
  // For example, a 200 whose connection drops midway becomes status 200 with an error as its body,
  // not a failed send.
  return ServiceAnswer{*head, response.error()};
}

// The value unless it is absent or empty.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The value, untrimmed, unless it is absent or white space only.
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Testing the output is enough to find the first pair, since even a pair with an empty name
    // leaves "=" behind.
    if (!out.empty()) out.push_back('&');
    form_encode_into(out, name);
    out.push_back('=');
    form_encode_into(out, value);
  }
  return out;
}

std::string path_segment(std::string_view id) { return url::encode_component(id); }

ServiceRequest& ServiceRequest::add_query(std::string name, std::string value) {
  query.emplace_back(std::move(name), std::move(value));
  return *this;
}

Result<ServiceAnswer> ServiceRequest::send() const {
  // Works on a copy, so the prepared request keeps its bare URL and a second send() does not
  // append the query twice.
  http::Request sent = http;
  sent.url = with_query(http.url, query);
  return send_keeping_head(std::move(sent));
}

VantiroClient::VantiroClient(std::string api_key, std::string user_id, std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)), user_id_(std::move(user_id)), timeout_(timeout) {}

Result<VantiroClient> VantiroClient::from_credentials(const CredentialStore& store) {
  auto account = load_credentials(store);
  if (!account) return account.error();
  // Two layers: the result says whether the store could be read, the optional inside it whether an
  // account is stored.
  if (!*account) return fail("Not connected to vantiro");
  return VantiroClient((*account)->api_key, (*account)->user_id);
}

Result<VantiroClient> VantiroClient::from_credentials(shell::App& app) {
  auto store = credential_store(app);
  if (!store) return store.error();
  auto client = from_credentials(*store);
  if (!client) return client.error();
  return client->ending_with(app);
}

VantiroClient VantiroClient::ending_with(shell::App& app) const {
  auto closing = app.try_state<rt::ProgramClosing>();
  return closing ? cancellable(closing->check()) : *this;
}

VantiroClient VantiroClient::cancellable(std::function<bool()> cancelled) const {
  VantiroClient copy = *this;
  // Replaces any earlier check instead of adding to it: calling this on a client from
  // ending_with() drops the exit check, so a caller needing both must pass a function that tests
  // both.
  copy.cancelled_ = std::move(cancelled);
  return copy;
}

http::Headers VantiroClient::account_headers() const {
  return {{"Authorization", "Bearer " + api_key_}, {kUserIdHeader, user_id_}};
}

ServiceRequest VantiroClient::request(std::string method, std::string_view path) const {
  ServiceRequest r;
  r.http.method = std::move(method);
  // The path is appended as it is; an id from outside has to go through path_segment() first.
  r.http.url = api_origin() + "/v4" + std::string(path);
  r.http.headers = account_headers();
  r.http.headers.push_back({"Content-Type", "application/json"});
  r.http.timeout = timeout_;
  r.http.cancelled = cancelled_;
  return r;
}

Result<std::string> VantiroClient::get_body(std::string_view path, const QueryPairs& query) const {
  http::Request request;
  request.url = with_query(api_origin() + std::string(path), query);
  request.headers = account_headers();
  request.timeout = timeout_;
  request.cancelled = cancelled_;
  auto answer = send_keeping_head(std::move(request));
  if (!answer) return fail("Failed to reach vantiro: " + answer.error_text());
  const std::string status = http::status_text(answer->status);
  // The status is judged before the body, so a 500 with a broken body is reported by its status,
  // and the log line then has an empty body text.
  if (!answer->success()) {
    log::warn(kTarget, "GET {} failed: {} {}", path, status, answer->body_or_empty());
    // Names the path without the query pairs, as does the log line above.
    return fail(fmt::format("vantiro answered {} for {}", status, path));
  }
  if (!answer->body) return fail(unexpected_response(path, answer->body.error_text()));
  return std::move(*answer->body);
}

std::string VantiroClient::unexpected_response(std::string_view path, std::string_view error) {
  return fmt::format("Unexpected response from {}: {}", path, error);
}

Result<ConversationsResponse> fetch_conversations(const VantiroClient& client, std::string_view path,
                                                  const QueryPairs& query) {
  return client.get_json<ConversationsResponse>(path, query);
}

ContactHit contact_hit_from_row(const CrmRow& row) {
  const CrmContact& item = row.item;
  ContactHit hit;
  hit.id = item.id;
  // The names as the service holds them, joined by one blank; a blank name still counts as one.
  std::string name;
  // Presence decides, not content: "Ann" and "Lee" give "Ann Lee", while two empty names give a
  // single blank, which is not empty and so skips the fallback below.
  if (item.firstName && item.lastName)
    name = *item.firstName + " " + *item.lastName;
  else if (item.firstName || item.lastName)
    name = item.firstName ? *item.firstName : *item.lastName;
  if (name.empty()) name = item.email ? *item.email : item.phoneNumber.value_or(std::string());
  hit.name = std::move(name);
  // An empty address or number becomes absent here, so the interface has one form of "none" to
  // handle.
  hit.email = non_empty(item.email);
  hit.phone = non_empty(item.phoneNumber);
  // A company record with a name decides, even when that name is blank.
  hit.company = item.crmCompany && item.crmCompany->name ? non_blank(item.crmCompany->name) : non_blank(item.employer);
  hit.nextAppointment = row.nextAppointmentIso;
  return hit;
}

}  // namespace vl::vantiro
