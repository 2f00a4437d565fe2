#pragma once
// The HTTP transport as the program reaches it: a module of ours beside the executable, linked
// against libcurl and its TLS tree, loaded with dlopen by the first request or URL parse. A run
// that sends nothing maps none of those libraries. Once loaded the module stays for the life of
// the process (libcurl gives no promise that it unloads cleanly); the loader's own table is what
// finds it again, so nothing of ours holds it.
#include <string_view>

#include "support/http_client.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace vl::http {

// The module's file name beside the executable.
inline constexpr const char* kHttpModule = "libvantiro_http_curl.so";
// The one symbol the module exports: `const Transport* vl_http_transport()`; the table lives as
// long as the module.
inline constexpr const char* kHttpEntry = "vl_http_transport";

struct Transport {
  // Performs a request whose URL is already known to be http(s); as send().
  Result<Response> (*send)(const Request& request);
  // As url::parse().
  Result<url::Url> (*parse_url)(std::string_view text);
};
using TransportEntry = const Transport* (*)();

// The module's table, loading the module unless loaded. Fails with "Cannot load the HTTP client
// ({path}): {reason}"; a failure keeps nothing, so a later call tries again. Safe from any thread.
Result<const Transport*> transport();

}  // namespace vl::http
