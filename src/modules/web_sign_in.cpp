/*
 * Signs the web pages in by the first way that works and then reloads the modules that wait. The
 * browser step has three outcomes: an error ends the whole sign-in, false leads on to the login
 * window, and true skips it.
 */
#include "modules/web_sign_in.hpp"

#include "modules/recovery.hpp"
#include "support/log.hpp"

namespace vl::modules {
namespace {

constexpr std::string_view kSignIn = "app_lib::vantiro::sign_in";

// The browser road; true when the pages took its login.
Result<bool> browser_road(const WebSignInSteps& steps) {
  auto browser = steps.sign_in_with_browser();
  if (!browser) return browser.error();
  if (!browser->has_value()) return false;
  vantiro::TokenResponse tokens = std::move(**browser);
  // Stored before the hand-off, so the desktop keeps its sign-in even when the pages refuse
  // theirs; a failed store ends the sign-in here.
  if (tokens.refresh_token) VL_TRY(steps.save_desktop_refresh_token(*tokens.refresh_token));
  auto needs_login = steps.hand_off_web_login(tokens.access_token);
  if (!needs_login) {
    log::warn(kSignIn, "Could not hand the browser sign-in to the web pages: {}", needs_login.error_text());
    return false;
  }
  // True here means a login is still needed, the reverse of what this function returns.
  if (*needs_login) {
    log::info(kSignIn, "The web pages could not take the browser sign-in; using the login window");
    return false;
  }
  return true;
}

}  // namespace

Status vantiro_web_sign_in(ModuleEnv& env, const WebSignInSteps& steps) {
  if (!steps.refresh_desktop_session()) {
    auto handed = browser_road(steps);
    if (!handed) return handed.error();
    if (!*handed) VL_TRY(steps.sign_in_with_window());
  }
  reload_waiting_modules(env);
  return ok();
}

}  // namespace vl::modules
