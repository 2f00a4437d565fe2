// The one symbol the HTTP module exports (see support/http_module.hpp).
#include "http_curl/curl_transport.hpp"
#include "support/http_module.hpp"

namespace {

constexpr vl::http::Transport kTransport{&vl::http_curl::send, &vl::http_curl::parse_url};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vl::http::Transport* vl_http_transport() { return &kTransport; }
