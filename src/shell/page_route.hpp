#pragma once
// Answers for every bridge path that is not a call or the event stream: the stored interface
// assets, served without the token (they hold no secrets) and with their content-security policy.
#include <string>
#include <string_view>

namespace vl::shell {

struct PageReply {
  int status = 200;
  std::string content_type;
  std::string content_encoding;  // "br" when the stored bytes go out as they are
  std::string csp;               // empty: no policy header
  std::string cache_control;     // empty: no such header
  std::string body;
};

// `accepts_brotli`: the request's Accept-Encoding names br, so the stored compressed bytes can be
// sent unchanged; otherwise they are decompressed first. An in-app path (no file extension, or
// ".html") that names no asset is answered with "/404.html" and status 404. `versioned`: the
// address names the file's version (the pages name their scripts and styles so); such a file,
// found as named, may be kept by the browser for good, since another version has another address.
PageReply serve_page(std::string_view path, bool accepts_brotli, bool versioned = false);

}  // namespace vl::shell
