#pragma once
// The scheduling service's three origins. Each is a compiled-in default that an environment
// variable replaces when set (tests point them at loopback fakes); read at each call.
#include <string>

namespace vl::vantiro {

// The API host: the v4 base is this origin with "/v4", the root base the origin itself.
// VANTIRO_API_BASE_URL, else https://api.vantiro.app.
std::string api_origin();
// The login realm: the login host's origin with "/realms/vantiro".
// VANTIRO_LOGIN_BASE_URL replaces the origin, else https://login.vantiro.app.
std::string login_realm_base();
// The web application. VANTIRO_WEB_BASE_URL, else https://app.vantiro.app.
std::string web_app_origin();

}  // namespace vl::vantiro
