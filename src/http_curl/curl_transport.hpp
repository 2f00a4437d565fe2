#pragma once
// The module's two calls over libcurl (see support/http_module.hpp).
#include <string_view>

#include "support/http_client.hpp"
#include "support/url.hpp"

namespace vl::http_curl {

Result<http::Response> send(const http::Request& request);
Result<url::Url> parse_url(std::string_view text);

}  // namespace vl::http_curl
