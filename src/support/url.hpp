#pragma once
// URL parsing and building. Parsing follows libcurl's URL parser, so a URL accepted here is one
// the HTTP client can request. All functions are pure and safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vl::url {

struct Url {
  std::string scheme;    // lower case: "http", "https", ...
  std::string host;      // lower case; IPv6 addresses keep their brackets ("[::1]")
  std::uint16_t port = 0;  // the explicit port, else the scheme's default (0 when it has none)
  bool explicit_port = false;
  std::string path;      // "/" at least for http(s)
  std::string query;     // without the leading "?"; empty when absent
  std::string fragment;  // without the leading "#"; empty when absent
  bool has_userinfo = false;  // "user[:password]@" was present
  std::string text;      // the whole URL in its normalised form
};

// Parses an absolute URL of any scheme. Fails with "Invalid URL: <reason>".
Result<Url> parse(std::string_view text);

// As parse(), but only http and https are accepted; other schemes fail with
// "Unsupported URL scheme: <scheme>".
Result<Url> parse_http(std::string_view text);

// Joins an endpoint and a path with exactly one "/" between them:
// append_path("http://h:1/api/", "/v1/listen") == "http://h:1/api/v1/listen".
std::string append_path(std::string_view base, std::string_view path);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string encode_component(std::string_view text);

// "a=1&b=x%20y": names and values encoded with encode_component, in the given order.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);

// True for "localhost", any 127.0.0.0/8 address and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);
inline bool is_loopback(const Url& url) { return is_loopback_host(url.host); }

// The address as error texts and logs show it: a "user:password@" written into it is left out.
std::string display(std::string_view url);

}  // namespace vl::url
