#pragma once
// The web sign-in of the module pages, for when the automatic re-sign-in did not give them a
// session: the stored desktop sign-in, then the system browser handed to the pages, then the
// in-app login window; after any of them the waiting modules reload. The browser step waits for
// the person for minutes: run it on the executor for peer calls.
#include <functional>
#include <optional>
#include <string>

#include "modules/env.hpp"
#include "support/result.hpp"
#include "vantiro/desktop_session.hpp"

namespace vl::modules {

struct WebSignInSteps {
  // True when the stored desktop refresh token signed the pages in.
  std::function<bool()> refresh_desktop_session;
  // Tokens of a browser sign-in; none when the realm has no browser sign-in for the desktop.
  std::function<Result<std::optional<vantiro::TokenResponse>>()> sign_in_with_browser;
  std::function<Status(const std::string& refresh_token)> save_desktop_refresh_token;
  // False: the pages took the login. True: they did not (refused, absent or not in time).
  std::function<Result<bool>(const std::string& access_token)> hand_off_web_login;
  // The person signed in through the login window; "Sign-in was cancelled" when they closed it.
  std::function<Status()> sign_in_with_window;
};

// Fails with the unchanged text of the browser step, of storing its refresh token, or of the
// login window; a hand-off that fails or is refused only leads on to the window.
Status vantiro_web_sign_in(ModuleEnv& env, const WebSignInSteps& steps);

}  // namespace vl::modules
