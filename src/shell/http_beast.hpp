#pragma once
// The Beast side of the bridge's request rules, for the two files that read requests (the
// server and the rules themselves). Beast's headers are heavy: include this in .cpp files only.
#include <boost/beast/http.hpp>

#include <optional>

#include "shell/bridge_guard.hpp"
#include "shell/http_request.hpp"

namespace vl::shell::http_rules {

namespace http = boost::beast::http;
using HeadParser = http::request_parser<http::empty_body>;
using Head = http::request_header<>;

// A parser for one request's head, bounded by `limits`.
void limit(HeadParser& parser, const HttpLimits& limits);

// The checks on a parsed head that need no route: too many fields (431), more than one
// Content-Length (400), a form-encoded body past its limit (415), a body past the limit (413).
std::optional<Refusal> check_head(const HeadParser& parser, const HttpLimits& limits);

// The status that answers a read that failed with `ec`: 400 for a malformed request, 431 for a
// head past its limit, 413 for a body past its limit; 0 when nothing is answered (the peer went
// away, or a deadline passed).
int status_of(const boost::system::error_code& ec);

}  // namespace vl::shell::http_rules
