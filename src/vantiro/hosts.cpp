/*
 * Gives the service's base addresses, each an environment override or its default with trailing
 * slashes removed, so callers can append a path that starts with a slash.
 */
#include "vantiro/hosts.hpp"

#include "support/base_address.hpp"

namespace vl::vantiro {
namespace {

// Drops every trailing slash: "a//" becomes "a".
std::string without_trailing_slash(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

std::string api_origin() {
  return without_trailing_slash(BaseAddress{"VANTIRO_API_BASE_URL", "https://api.vantiro.app"}.get());
}

std::string login_realm_base() {
  return without_trailing_slash(BaseAddress{"VANTIRO_LOGIN_BASE_URL", "https://login.vantiro.app"}.get()) +
         "/realms/vantiro";
}

std::string web_app_origin() {
  return without_trailing_slash(BaseAddress{"VANTIRO_WEB_BASE_URL", "https://app.vantiro.app"}.get());
}

}  // namespace vl::vantiro
