#pragma once
// The checks every bridge call passes before anything runs: the per-launch token, the Host and
// the Origin. Pure functions, so the rules can be tested without a server.
#include <optional>
#include <string>
#include <string_view>

namespace vl::shell {

// 32 random bytes as 64 lower-case hexadecimal digits; a new one per launch.
std::string new_bridge_token();

struct Refusal {
  int status = 0;  // 401 or 403
  std::string text;
};

struct CallHeaders {
  std::string_view host;
  std::optional<std::string_view> origin;  // absent when the request carried none
  std::string_view authorization;
};

// Accepts a call whose Host is 127.0.0.1:<port> or localhost:<port>, whose Origin is
// http://127.0.0.1:<port> or http://localhost:<port>, and whose Authorization is
// "Bearer <token>". A foreign Host or Origin gives 403, a missing or wrong token 401.
// `origin_required` is false only for reading the event stream: browsers send no Origin on a
// same-origin GET, so there only a foreign Origin is refused.
std::optional<Refusal> check_call(const CallHeaders& headers, int port, std::string_view token, bool origin_required);

// The Host and Origin checks of check_call alone, for the event socket's upgrade (its token
// comes in its first message).
std::optional<Refusal> check_page_origin(std::string_view host, std::optional<std::string_view> origin, int port);

// What a page puts beside a path it plays through GET /media, since a media element cannot send
// the token: HMAC-SHA-256 of the path keyed with the token, as 64 lower-case hexadecimal digits.
// It grants that one path and reveals nothing of the token.
std::string media_signature(std::string_view token, std::string_view path);

// Accepts a media request whose Host is the bridge's own, whose Origin is absent (browsers send
// none for a media element's requests) or the bridge's own, and whose signature is the path's.
// A foreign Host or Origin gives 403, a missing or wrong signature 401.
std::optional<Refusal> check_media_request(std::string_view host, std::optional<std::string_view> origin,
                                           std::string_view path, std::string_view signature, int port,
                                           std::string_view token);

}  // namespace vl::shell
