#pragma once
// The rules the bridge's HTTP server reads requests by, as plain functions: the limits on a
// request's head and body, the checks made on a head before any body is read, the decoding of
// targets and the byte ranges of media requests. The server and the request-parser fuzz target
// share them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

struct HttpLimits {
  std::size_t head_bytes = 64 * 1024;  // request line and every header line together
  std::size_t head_fields = 100;
  std::size_t body_bytes = std::size_t{1} << 30;
  // A form-encoded body (what a command-line client sends by default) past this is refused
  // with 415: the calls take JSON, and only small bodies are read whatever their type.
  std::size_t form_body_bytes = 8 * 1024;
};

// "%7C" -> "|"; `plus_is_space` for query values. Refused (empty result) when an escape is cut
// or malformed, or the text decodes to a NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The decoded path and query of a request target ("/media?path=..&sig=..").
struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string param(std::string_view name) const;  // "" when absent
  bool has(std::string_view name) const;
};
std::optional<Target> parse_target(std::string_view target);

// What a Range header asks of a file of `size` bytes. At most kMaxRanges ranges are read;
// overlapping and adjacent ones are merged; several that stay apart are answered with the whole
// file (a page's media element asks for one range), so an answer is never larger than the file.
struct RangeAnswer {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::size_t first = 0;  // the part's first byte
  std::size_t last = 0;   // the part's last byte (inclusive)
};
inline constexpr std::size_t kMaxRanges = 16;
RangeAnswer answer_range(std::string_view header, std::size_t size);

// How the server answers one request read from `bytes` as it would read it from a socket: the
// refusal status of a malformed or refused head or body (0 when the request is read whole), and
// what was read. For the fuzz target and the parser's tests; no route is run.
struct ParsedRequest {
  int status = 0;
  bool complete = false;  // the head (and its body) ended within `bytes`
  std::string method;
  std::string target;
  std::size_t body_size = 0;
  std::size_t consumed = 0;  // bytes of `bytes` the request took
};
ParsedRequest parse_request(std::string_view bytes, const HttpLimits& limits = {});

}  // namespace vl::shell
