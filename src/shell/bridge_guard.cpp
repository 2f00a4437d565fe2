/*
 * Judges a request by comparing its Host, Origin and secret with the port and token the caller
 * passes in. The tests run in that order and the first failure becomes the answer, so a foreign
 * Host gets 403 even with the right token. nullopt means the request passed.
 */
#include "shell/bridge_guard.hpp"

#include <fmt/format.h>

#include "support/crypto.hpp"

namespace vl::shell {

std::string new_bridge_token() { return crypto::hex_encode(crypto::random_bytes(32)); }

namespace {

bool is_own_host(std::string_view host, int port) {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

bool is_own_origin(std::string_view origin, int port) {
  return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
}

}  // namespace

std::optional<Refusal> check_call(const CallHeaders& headers, int port, std::string_view token, bool origin_required) {
  if (!is_own_host(headers.host, port)) return Refusal{403, "Foreign host"};
  // A present Origin must be the bridge's own whatever `origin_required` says; the flag decides
  // only for an absent one.
  if (headers.origin ? !is_own_origin(*headers.origin, port) : origin_required) return Refusal{403, "Foreign origin"};
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view auth = headers.authorization;
  // substr clamps to the header's length, so an empty or short header is refused here, and the
  // prefix can be cut off below without throwing.
  if (auth.substr(0, kScheme.size()) != kScheme) return Refusal{401, "Missing token"};
  // Without the empty check, an unset token would match a bare "Bearer ".
  if (token.empty() || !crypto::constant_time_equal(auth.substr(kScheme.size()), token)) return Refusal{401, "Wrong token"};
  return std::nullopt;
}

std::optional<Refusal> check_page_origin(std::string_view host, std::optional<std::string_view> origin, int port) {
  if (!is_own_host(host, port)) return Refusal{403, "Foreign host"};
  if (!origin || !is_own_origin(*origin, port)) return Refusal{403, "Foreign origin"};
  return std::nullopt;
}

std::string media_signature(std::string_view token, std::string_view path) { return crypto::hmac_sha256_hex(token, path); }

std::optional<Refusal> check_media_request(std::string_view host, std::optional<std::string_view> origin,
                                           std::string_view path, std::string_view signature, int port,
                                           std::string_view token) {
  if (!is_own_host(host, port)) return Refusal{403, "Foreign host"};
  if (origin && !is_own_origin(*origin, port)) return Refusal{403, "Foreign origin"};
  if (signature.empty()) return Refusal{401, "Missing signature"};
  // An HMAC can be computed with an empty key too, so an unset token is refused before comparing.
  if (token.empty() || !crypto::constant_time_equal(signature, media_signature(token, path)))
    return Refusal{401, "Wrong signature"};
  return std::nullopt;
}

}  // namespace vl::shell
