#include "webhooks/endpoint.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::webhooks {
namespace {

using json::defaulted;
using json::field;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A forbidden domain code point of the URL Standard (ASCII only; other characters go to IDNA).
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host with its %XX escapes decoded, as the URL Standard reads a host; an escape that is not
// one stays as it is (and its "%" is then a forbidden character).
std::string percent_decoded(std::string_view host) {
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 && hex_value(host[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
      i += 2;
    } else {
      out += host[i];
    }
  }
  return out;
}

// One part of an IPv4 host: decimal, octal after a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) return value;  // past any part's bound; the caller refuses it
  }
  return value;
}

// A host whose last label is a number is an IPv4 address to the URL Standard; false when it is
// one that does not parse as such (a part past its bound, more than four parts, a bad digit).
bool valid_when_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool hex_last = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                        std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  const bool ends_in_number = (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) || hex_last;
  if (!ends_in_number) return true;
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = ipv4_number(parts[i]);
    if (!value) return false;
    const std::uint64_t bound = i + 1 < parts.size() ? 256 : (1ull << (8 * (5 - parts.size())));
    if (*value >= bound) return false;
  }
  return true;
}

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets kept for IPv6
};

// The URL Standard's parse of an absolute URL, as far as the webhook rules need it: the scheme, and
// for http(s) the host with its port checked. Faults carry the Standard's descriptions.
Result<ParsedUrl> parse_absolute(std::string_view text) {
  std::string cleaned;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view rest = cleaned;
  std::size_t i = 0;
  if (rest.empty() || !ascii_alpha(rest[0])) return fail("relative URL without a base");
  while (i < rest.size() && (ascii_alpha(rest[i]) || ascii_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                             rest[i] == '.'))
    ++i;
  if (i == rest.size() || rest[i] != ':') return fail("relative URL without a base");
  ParsedUrl out{text::ascii_lower(rest.substr(0, i)), {}};
  rest.remove_prefix(i + 1);
  if (out.scheme != "http" && out.scheme != "https") return out;

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return fail("invalid port number");
      port.remove_prefix(1);
    }
    const std::string bare(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return fail("invalid IPv6 address");
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("empty host");
  for (char c : port)
    if (!ascii_digit(c)) return fail("invalid port number");
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return fail("invalid port number");
  if (host.front() != '[') {
    const std::string decoded = percent_decoded(host);
    for (unsigned char c : decoded)
      if (forbidden_domain_char(c)) return fail("invalid domain character");
    if (!valid_when_ipv4(decoded)) return fail("invalid IPv4 address");
    out.host = text::ascii_lower(decoded);
    return out;
  }
  out.host = text::ascii_lower(host);
  return out;
}

}  // namespace

Result<WebhookHeader> WebhookHeader::from_json(const nlohmann::json& v) {
  WebhookHeader h;
  VL_TRY(json::read_record(v, "WebhookHeader", {field("name", h.name), field("value", h.value)}));
  return h;
}

nlohmann::ordered_json WebhookHeader::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["value"] = value;
  return j;
}

Result<WebhookIncludes> WebhookIncludes::from_json(const nlohmann::json& v) {
  WebhookIncludes i;
  VL_TRY(json::read_record(v, "WebhookIncludes",
                           {defaulted("summary", i.summary), defaulted("transcript", i.transcript),
                            defaulted("segments", i.segments), defaulted("vantiroMetadata", i.vantiroMetadata),
                            defaulted("actionItems", i.actionItems)}));
  return i;
}

nlohmann::ordered_json WebhookIncludes::to_json() const {
  nlohmann::ordered_json j;
  j["summary"] = summary;
  j["transcript"] = transcript;
  j["segments"] = segments;
  j["vantiroMetadata"] = vantiroMetadata;
  j["actionItems"] = actionItems;
  return j;
}

Result<WebhookEndpoint> WebhookEndpoint::from_json(const nlohmann::json& v) {
  WebhookEndpoint e;
  VL_TRY(json::read_record(v, "WebhookEndpoint",
                           {field("id", e.id), defaulted("label", e.label), field("url", e.url),
                            defaulted("enabled", e.enabled), defaulted("secret", e.secret),
                            defaulted("headers", e.headers), defaulted("includes", e.includes),
                            defaulted("autoSend", e.autoSend)}));
  // The program's own mark is no field of the record: its array form keeps eight elements.
  if (v.is_object()) {
    if (auto mark = v.find("needsSecret"); mark != v.end() && mark->is_boolean()) e.needsSecret = mark->get<bool>();
  }
  return e;
}

nlohmann::ordered_json WebhookEndpoint::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["label"] = label;
  j["url"] = url;
  j["enabled"] = enabled;
  j["secret"] = secret;
  j["headers"] = nlohmann::ordered_json::array();
  for (const auto& h : headers) j["headers"].push_back(h.to_json());
  j["includes"] = includes.to_json();
  j["autoSend"] = autoSend;
  j["needsSecret"] = needsSecret;
  return j;
}

Status validate_webhook_endpoint(const WebhookEndpoint& endpoint) {
  const std::string_view trimmed = text::trim(endpoint.url);
  if (trimmed.empty()) return fail("Webhook URL is required");
  auto parsed = parse_absolute(trimmed);
  if (!parsed) return fail("Invalid webhook URL: " + parsed.error_text());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("Webhook URL must use http or https, got '" + parsed->scheme + "'");
  if (parsed->host.empty()) return fail("Webhook URL must include a host");
  for (const auto& header : endpoint.headers)
    if (text::trim(header.name).empty()) return fail("Custom header names cannot be empty");
  return ok();
}

std::string log_host(const std::string& address) {
  // The host the HTTP client connects to, which is the one a log must name.
  if (auto connected = url::parse_http(text::trim(address)); connected) return text::ascii_lower(connected->host);
  auto parsed = parse_absolute(text::trim(address));
  if (!parsed || parsed->host.empty()) return "(invalid address)";
  return parsed->host;
}

}  // namespace vl::webhooks
