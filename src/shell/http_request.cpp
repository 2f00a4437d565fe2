/*
 * Reads and checks HTTP requests held in memory. parse_request() feeds the bytes to a head parser,
 * applies check_head() and parse_target(), and only then hands the parsed head to a body parser,
 * so a refused request costs no body parsing. The rules in http_rules also work on a parser that
 * someone else feeds. answer_range() stands apart: it turns a Range header and a size into at most
 * one stretch of bytes.
 */
#include "shell/http_request.hpp"

#include <algorithm>
#include <charconv>

#include "shell/http_beast.hpp"

namespace vl::shell {
namespace {

namespace http = boost::beast::http;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 folds ASCII case: 'A' (0x41) becomes 'a' (0x61).
           return (x | 0x20) == (y | 0x20);
         });
}

std::optional<std::size_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops early and is refused, as is a number too large for
  // size_t. from_chars takes no sign or leading space for an unsigned type.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" at index 0, 0 + 2 >= 2 refuses it, while
      // "%41" passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // Steps over the digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // Refuses a null byte whether it came raw or as "%00", since it would cut the text short
    // wherever it is used as a C string.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string Target::param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

bool Target::has(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::optional<Target> parse_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  Target out;
  auto mark = target.find('?');
  // The split at '?' comes before decoding, so an encoded "%3F" stays part of the path. A '+' is
  // left alone here and means a space only in the query.
  auto path = percent_decode(target.substr(0, mark), false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  if (mark == std::string_view::npos) return out;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    // A pair without '=' becomes a key with an empty value. Only the first '=' splits, so "a=b=c"
    // gives the key "a" and the value "b=c".
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.query.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

RangeAnswer answer_range(std::string_view header, std::size_t size) {
  header = trim(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !iequals(trim(header.substr(0, eq)), "bytes")) return {};
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  std::string_view rest = header.substr(eq + 1);
  std::size_t specs = 0;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view spec = trim(rest.substr(0, comma));
    // Counts each spec before reading it, including those that later turn out to lie past the end,
    // so a long list is abandoned early.
    if (++specs > kMaxRanges) return {};
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {
      auto n = decimal(b);
      if (!n) return {};
      // A suffix range asks for the last n bytes: "-500" of 1000 gives 500 to 999, and of 300
      // gives 0 to 299. Zero bytes, or an empty resource, adds no part but is not malformed.
      if (*n > 0 && size > 0) parts.emplace_back(size - std::min(*n, size), size - 1);
    } else {
      auto first = decimal(a);
      // An open end such as "500-" becomes SIZE_MAX and is clipped to the last byte below.
      auto last = b.empty() ? std::optional<std::size_t>(SIZE_MAX) : decimal(b);
      if (!first || !last || *last < *first) return {};
      // For a size of 0 this test fails first, so size - 1 is not computed and cannot wrap.
      if (*first < size) parts.emplace_back(*first, std::min(*last, size - 1));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // The header was well formed, but no range in it touches the resource.
  if (parts.empty()) return {RangeAnswer::Kind::unsatisfiable};
  std::sort(parts.begin(), parts.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged{parts.front()};
  for (const auto& p : parts) {
    // Sorted ranges that overlap or touch become one: 0-99 and 100-199 give 0-199, as 100 <= 99 +
    // 1. A gap, as in 0-99 and 150-199, leaves two, and the function then returns the default
    // answer. The ends are below size, so the + 1 cannot overflow.
    if (p.first <= merged.back().second + 1) merged.back().second = std::max(merged.back().second, p.second);
    else merged.push_back(p);
  }
  if (merged.size() > 1) return {};
  return {RangeAnswer::Kind::part, merged.front().first, merged.front().second};
}

namespace http_rules {

void limit(HeadParser& parser, const HttpLimits& limits) {
  // Beast takes a 32-bit limit here; a larger setting is capped rather than cut down to its low
  // bits.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head_bytes, UINT32_MAX)));
  parser.body_limit(limits.body_bytes);
}

namespace {

// Fields read as one value: a second one would be ignored by one reader and taken by another.
bool single_valued(const boost::beast::http::fields::value_type& f) {
  switch (f.name()) {
    case http::field::host:
    case http::field::origin:
    case http::field::authorization:
    case http::field::content_type:
    case http::field::expect:
    case http::field::range:
    case http::field::upgrade:
    case http::field::sec_websocket_key:
    case http::field::sec_websocket_version:
      return true;
    default:
      // Beast has no enum value for this field, so it is matched by its text, ignoring case.
      return iequals(std::string_view(f.name_string().data(), f.name_string().size()), "X-Window-Label");
  }
}

// The codings of a Transfer-Encoding value: only "chunked", once and last, is read.
std::optional<Refusal> check_codings(std::string_view value) {
  std::size_t chunked = 0, others = 0;
  bool last_chunked = false;
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view coding = trim(value.substr(0, comma));
    if (coding.empty()) return Refusal{400, "Malformed Transfer-Encoding"};
    // Overwritten for each coding, so after the loop it describes the last one. "chunked, gzip"
    // ends false with one chunked and gives 400; "gzip, chunked" ends true with one other and
    // gives 501.
    last_chunked = iequals(coding, "chunked");
    (last_chunked ? chunked : others) += 1;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!last_chunked && chunked > 0) return Refusal{400, "The chunked coding must come last"};
  if (chunked > 1) return Refusal{400, "The chunked coding is applied more than once"};
  if (others > 0) return Refusal{501, "Only the chunked transfer coding is read"};
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> check_head(const HeadParser& parser, const HttpLimits& limits) {
  const Head& head = parser.get();
  std::size_t fields = 0, lengths = 0, codings = 0;
  std::vector<std::string> seen;
  std::optional<std::string_view> coding;
  for (const auto& f : head) {
    ++fields;
    if (f.name() == http::field::content_length) {
      ++lengths;
      // One field can carry a list, so "5, 5" counts as two lengths even though it is a single
      // line.
      if (f.value().find(',') != boost::beast::string_view::npos) ++lengths;
    } else if (f.name() == http::field::transfer_encoding) {
      ++codings;
      coding = std::string_view(f.value().data(), f.value().size());
    } else if (fields <= limits.head_fields && single_valued(f)) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(c | 0x20);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return Refusal{400, "More than one " + std::string(f.name_string())};
      seen.push_back(std::move(name));
    }
  }
  if (fields > limits.head_fields) return Refusal{431, "Too many header fields"};
  if (lengths > 1) return Refusal{400, "More than one Content-Length"};
  if (codings > 1) return Refusal{400, "More than one Transfer-Encoding"};
  // The two can disagree about where the body ends, so neither is preferred.
  if (coding && lengths > 0) return Refusal{400, "Both Content-Length and Transfer-Encoding"};
  if (coding)
    if (auto refused = check_codings(*coding)) return refused;
  auto length = parser.content_length();
  if (length && *length > limits.body_bytes) return Refusal{413, "The request body is too large"};
  auto type = head[http::field::content_type];
  // Parameters after ';' are dropped before comparing, so a charset does not hide a form. A
  // chunked form is refused whatever its size, as its length is not known from the head.
  if (iequals(trim(std::string_view(type.data(), type.size()).substr(0, type.find(';'))),
              "application/x-www-form-urlencoded") &&
      (parser.chunked() || (length && *length > limits.form_body_bytes)))
    return Refusal{415, "Send the arguments as application/json"};
  return std::nullopt;
}

int status_of(const boost::system::error_code& ec) {
  // These must be tested before the category check below, because they belong to the same category
  // and would otherwise become 400.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more)
    return 0;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  // Any HTTP error value would do here; it is only used to get at Beast's error category.
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

}  // namespace http_rules

ParsedRequest parse_request(std::string_view bytes, const HttpLimits& limits) {
  ParsedRequest out;
  http_rules::HeadParser head;
  http_rules::limit(head, limits);
  boost::system::error_code ec;
  // Both parsers share `consumed`, so the body parser resumes where the head parser stopped.
  // Feeding ends once the message is done, which leaves the bytes of a following request
  // uncounted.
  auto feed = [&](auto& parser, bool done_when_header) {
    while (!ec && out.consumed < bytes.size() && !(done_when_header ? parser.is_header_done() : parser.is_done())) {
      std::size_t n = parser.put(boost::asio::const_buffer(bytes.data() + out.consumed, bytes.size() - out.consumed), ec);
      out.consumed += n;
      // Needing more input is not a failure, so the error is cleared. If nothing was consumed
      // either, the same bytes would be offered again for ever, hence the break.
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) break;
      }
    }
  };
  feed(head, true);
  if (ec) {
    out.status = http_rules::status_of(ec);
    // status_of() gives 0 where a connection would get no reply; here such an error still has to
    // be reported, so it becomes 400.
    if (!out.status) out.status = 400;
    return out;
  }
  // The head is still incomplete, so this returns without setting a status.
  if (!head.is_header_done()) return out;
  out.method = std::string(head.get().method_string());
  out.target = std::string(head.get().target());
  if (auto refusal = http_rules::check_head(head, limits)) {
    out.status = refusal->status;
    return out;
  }
  if (!parse_target(out.target)) {
    out.status = 400;
    return out;
  }
  // Takes over the parsed head, so the header bytes are not read twice.
  http::request_parser<http::string_body> body(std::move(head));
  body.body_limit(limits.body_bytes);
  body.eager(true);
  if (!body.is_done()) feed(body, false);
  if (ec) {
    out.status = http_rules::status_of(ec);
    if (!out.status) out.status = 400;
    return out;
  }
  // A body cut short leaves this false, and the size then counts only what has arrived.
  out.complete = body.is_done();
  out.body_size = body.get().body().size();
  return out;
}

}  // namespace vl::shell
