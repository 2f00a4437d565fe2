#pragma once
// The in-app sign-in: the OAuth 2.0 authorization-code flow with PKCE (S256) as the public
// client "mobile" in the window "vantiro-login", whose navigation rule catches the redirect
// "vantiro://auth/callback" and keeps the window on the service's own hosts; the code exchange
// at the realm's token endpoint; and the desktop access token (the account's API key) created
// with a realm access token. Each blocks the calling thread: run them away from the threads that
// answer commands. No code, verifier, state or token is ever logged.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.hpp"

namespace vl::rt {
class CancelToken;
}
namespace vl::shell {
class App;
class NavigatingWindows;
}

namespace vl::vantiro {

inline constexpr std::string_view kLoginWindowLabel = "vantiro-login";
inline constexpr std::string_view kLoginWindowTitle = "Sign in to vantiro";
inline constexpr std::string_view kWindowClientId = "mobile";
inline constexpr std::string_view kWindowRedirectUri = "vantiro://auth/callback";
inline constexpr std::string_view kWindowScope = "openid profile email";
inline constexpr std::string_view kSignInCancelled = "Sign-in was cancelled";

// The Error code of create_desktop_access_token's Rejected outcome (the service answered 401).
inline constexpr int kDesktopTokenRejected = 401;
inline constexpr std::string_view kDesktopTokenRejectedText = "vantiro did not accept the sign-in (401 Unauthorized)";

struct WindowSignIn {
  std::string code;
  std::string verifier;
};

// The window's authorization address: client_id, redirect_uri, response_type, scope,
// code_challenge, code_challenge_method, state, form-encoded in this order. Fails with the URL
// parser's text.
Result<std::string> build_window_authorization_url(std::string_view state, std::string_view challenge);

// Whether the window may go to `address`: pages of the login realm's, the API's and the web
// application's origins (scheme, host and port), and about:blank. Anything else is refused.
bool window_may_visit(std::string_view address);

// Reads the redirect the window caught, in this order: a missing or other state gives
// "Sign-in response did not match this request. Please try again." (before `error` is looked at);
// `error` gives "Sign-in failed: " and its description, or the error when there is none (logged
// at warn); no `code` gives "Sign-in response carried no authorization code". An empty code
// counts as a code.
Result<std::string> read_window_callback(std::string_view address, std::string_view expected_state);

// The one-shot outcome of one window sign-in: the first of the window's two rules to send
// decides it (an address caught, or the window's end), and later sends are dropped. Safe from any
// thread.
class SignInResultSlot {
 public:
  using Outcome = std::variant<std::string /*address*/, Error>;
  // True when this call decided the outcome.
  bool send(Outcome outcome);
  // Waits for the outcome; "Sign-in was cancelled" when `cancel` fires first.
  Outcome wait(const rt::CancelToken* cancel);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Outcome> outcome_;
};

// The window's navigation rule: the redirect is sent to the slot and refused; other addresses
// are allowed while window_may_visit() says so.
bool sign_in_navigation_handler(SignInResultSlot& slot, const std::string& address);
// The window's end: sends "Sign-in was cancelled" unless the outcome is already decided.
void sign_in_window_event_handler(SignInResultSlot& slot);

// The whole window sign-in through the App's registered shell::NavigatingWindows: an earlier
// window is destroyed (ending its sign-in as cancelled), a new one opened, and the caught
// redirect read. Fails with "Could not open the sign-in window: ..." when there is no window to
// open (a headless run) or the toolkit refuses, and with "Sign-in was cancelled" when the person
// closes the window or `cancel` fires (the exit's cancel leaves the window to the toolkit's end).
Result<WindowSignIn> sign_in_with_window(shell::App& app, const rt::CancelToken* cancel = nullptr);

// The code and verifier exchanged for the realm's access token (grant authorization_code,
// client "mobile"). Errors: "Could not reach vantiro login: ...", "Sign-in could not be completed
// (<status>)" (logged at warn with the body), "Unexpected login response: ...".
Result<std::string> exchange_sign_in_code(const std::string& code, const std::string& verifier);

// "vantiro log desktop " and the local date and time of `at` as 2025-03-07 09:05:00.
std::string desktop_token_name(std::chrono::system_clock::time_point at);

// A personal access token created with the realm's `access_token` at the API's
// /personal-access-token: the account's API key. 401 fails with the code kDesktopTokenRejected
// and kDesktopTokenRejectedText, nothing logged. Other failures: "Could not reach vantiro: ...",
// "vantiro did not accept the sign-in (<status>)" (logged at warn with the body),
// "Unexpected response from vantiro: ...".
Result<std::string> create_desktop_access_token(const std::string& access_token);

}  // namespace vl::vantiro
