/*
 * Checks a request's URL, obtains the transport module and passes the request on, with debug lines
 * before and after. Failures before the transport runs carry ErrorKind::other.
 */
#include "support/http_client.hpp"

#include "support/http_module.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace vl::http {
namespace {

constexpr const char* kTarget = "app_lib::http";

}  // namespace

Result<Response> send(const Request& req) {
  auto parsed = url::parse_http(req.url);
  if (!parsed) return Error(parsed.error_text(), static_cast<int>(ErrorKind::other));
  // Log lines use this instead of req.url, whose query may hold keys.
  const std::string where = parsed->host + parsed->path;
  vl::log::debug(kTarget, "{} {}", req.method, where);
  auto module = transport();
  if (!module) return Error(module.error_text(), static_cast<int>(ErrorKind::other));
  auto response = (*module)->send(req);
  if (!response) {
    vl::log::debug(kTarget, "{} {} failed: {}", req.method, where, response.error().message);
    // Passed on unchanged, so the transport's error code reaches the caller.
    return response;
  }
  vl::log::debug(kTarget, "{} {} -> {}", req.method, where, response->status);
  return response;
}

}  // namespace vl::http
