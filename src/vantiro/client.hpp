#pragma once
// The REST client of the connected scheduling-service account. Requests go to the API origin
// (vantiro::api_origin()): the v4 base (origin + "/v4") through request(), the root base (the
// origin itself) through get_json(). Each carries the account's key as a bearer token and its user
// id in x-vantiro-api-user-id, and ends after the client's total time-out (30 s unless given).
// Sending blocks the calling thread: run it away from the threads that answer commands. A client
// never changes after construction and is safe from several threads at once. Never logs the key.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/search.hpp"

namespace vl::shell {
class App;
}

namespace vl::vantiro {

inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// Query pairs in the order they are sent.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: ASCII letters, digits and * - . _ as they are, a blank as
// "+", every other byte as %XX ("a=1&tz=Europe%2FBerlin").
std::string form_urlencode(const QueryPairs& pairs);
// One path segment from a value that came from outside: every byte but A-Z a-z 0-9 - . _ ~
// percent-encoded, so "/" and "?" stay inside the segment.
std::string path_segment(std::string_view id);

// An answer whose head arrived. `body` is an error when the body could not be read to its end.
struct ServiceAnswer {
  int status = 0;
  Result<std::string> body = std::string();

  bool success() const { return status >= 200 && status <= 299; }
  // The body, or the empty text when it could not be read.
  std::string body_or_empty() const { return body ? *body : std::string(); }
};

// A request on the v4 base, prepared but not sent; add query pairs or a body, then send().
struct ServiceRequest {
  http::Request http;
  QueryPairs query;

  ServiceRequest& add_query(std::string name, std::string value);
  // Fails with the HTTP library's text when no answer arrived (connection, time-out, TLS, an
  // address or header the library refuses).
  Result<ServiceAnswer> send() const;
};

class VantiroClient {
 public:
  VantiroClient(std::string api_key, std::string user_id, std::chrono::milliseconds timeout = kRequestTimeout);

  // From the stored account: the store's "Failed to open credential store: {error}", or
  // "Not connected to vantiro" when no account is stored.
  static Result<VantiroClient> from_credentials(const CredentialStore& store);
  static Result<VantiroClient> from_credentials(shell::App& app);

  const std::string& api_key() const { return api_key_; }
  const std::string& user_id() const { return user_id_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // A copy whose requests give up, as cancelled, once `cancelled` answers true (polled during
  // each transfer).
  VantiroClient cancellable(std::function<bool()> cancelled) const;
  // Cancelled as the program's exit begins, when `app` has the exit registered.
  VantiroClient ending_with(shell::App& app) const;

  // The v4 base followed by `path` (which begins with "/"), with the bearer key, the user-id
  // header and Content-Type application/json, in this order. Never fails by itself.
  ServiceRequest request(std::string method, std::string_view path) const;

  // GET on the root base followed by `path`, with the bearer key and user-id header only. Fails
  // with "Failed to reach vantiro: {error}" without an answer, "vantiro answered {status} for
  // {path}" for a status outside 2xx (logged at warning with the body), and
  // "Unexpected response from {path}: {error}" when the body cannot be read or decoded as T.
  template <class T>
  Result<T> get_json(std::string_view path, const QueryPairs& query = {}) const {
    auto body = get_body(path, query);
    if (!body) return body.error();
    auto value = json::decode_text<T>(*body);
    if (!value) return fail(unexpected_response(path, value.error_text()));
    return value;
  }

 private:
  // get_json() up to the decoding: the body of a 2xx answer, or its error text.
  Result<std::string> get_body(std::string_view path, const QueryPairs& query) const;
  static std::string unexpected_response(std::string_view path, std::string_view error);
  http::Headers account_headers() const;

  std::string api_key_;
  std::string user_id_;
  std::chrono::milliseconds timeout_;
  std::function<bool()> cancelled_;
};

// The conversation search and the unread poll: get_json<ConversationsResponse>(path, query).
Result<ConversationsResponse> fetch_conversations(const VantiroClient& client, std::string_view path,
                                                  const QueryPairs& query);

// One contact-search row as the interface shows it: the trimmed names (else the e-mail address,
// else the phone number), the non-empty e-mail and phone, and the company record's name or else
// the employer, left out when blank.
ContactHit contact_hit_from_row(const CrmRow& row);

}  // namespace vl::vantiro
