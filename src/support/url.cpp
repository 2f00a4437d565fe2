/*
 * Parses URLs and builds or cleans the strings that go into requests and messages. Parsing is done
 * by the HTTP transport module, so parse and parse_http also fail, with the module's error, when
 * no transport is available. The other functions are string and address work that never touches
 * the transport.
 */
#include "support/url.hpp"

#include <arpa/inet.h>

#include <cctype>

#include "support/http_module.hpp"

namespace vl::url {

Result<Url> parse(std::string_view text) {
  auto module = http::transport();
  if (!module) return module.error();
  return (*module)->parse_url(text);
}

Result<Url> parse_http(std::string_view text) {
  auto url = parse(text);
  if (!url) return url;
  if (url->scheme != "http" && url->scheme != "https")
    return fail("Unsupported URL scheme: " + url->scheme);
  // Checked apart from the scheme, because parse takes URLs of any scheme and some of those have
  // no host.
  if (url->host.empty()) return fail("Invalid URL: No host part in the URL");
  return url;
}

std::string append_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: a space becomes %20 and the two UTF-8 bytes of "é" become
  // %C3%A9. The unsigned type keeps c >> 4 within the 16 digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += encode_component(name);
    out += '=';
    out += encode_component(value);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string bare(host);
  // inet_pton does not accept the brackets that Url::host keeps around IPv6 addresses.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string display(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                 : authority_end - authority)
                      .rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace vl::url
