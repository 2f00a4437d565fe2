#pragma once
// Browser sign-in: the OAuth 2.0 authorization-code flow with PKCE (S256) at the login realm as
// the public client "desktop", with the system browser and a loopback listener on 127.0.0.1
// (a port the system picks, path "/callback") that catches the redirect. The result is the
// realm's TokenResponse. Blocking: run it on the blocking pool, never on a thread that answers
// commands. No token, code, verifier or state is ever logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/http_client.hpp"
#include "support/result.hpp"
#include "vantiro/desktop_session.hpp"

namespace vl::rt {
class CancelToken;
}
namespace vl::shell {
class App;
}

namespace vl::vantiro {

inline constexpr std::string_view kSignInScope = "openid profile email offline_access";
inline constexpr std::string_view kCallbackPath = "/callback";

// n characters drawn uniformly from A-Z a-z 0-9 with the system's secure generator.
std::string random_alphanumeric(std::size_t n);

// SHA-256 of the verifier in URL-safe Base64 without padding (43 characters).
std::string pkce_challenge(std::string_view verifier);

// The authorization address with its query fields in order, form-encoded. Fails with the URL
// parser's text when the realm's address does not parse.
Result<std::string> build_authorization_url(std::string_view redirect_uri, std::string_view state,
                                            std::string_view challenge);

// Requests with a 30-second total time-out that follow redirects as the client does by default
// (the window sign-in's code exchange and the desktop access token use it).
http::Request sign_in_http_client(std::string method, std::string url);

// The reading of one callback request: the code, a message for the user, or not an answer to
// this sign-in (no query, no state, or another state).
struct CallbackCode {
  std::string code;
};
struct CallbackFailed {
  std::string message;
};
struct CallbackMismatch {};
using CallbackOutcome = std::variant<CallbackCode, CallbackFailed, CallbackMismatch>;

CallbackOutcome parse_callback(const std::map<std::string, std::string>& parameters, std::string_view expected_state);

// What the listener answers to one request it has read (up to 8192 bytes): 404 for a path other
// than /callback or anything but a GET, 400 for a target that does not parse and for another or
// missing state (`ends` false: the wait goes on; both with an empty body); 200 with the outcome
// for this sign-in's callback (`ends` true).
struct CallbackReply {
  int status = 400;
  bool ends = false;
  CallbackOutcome outcome = CallbackMismatch{};
};
CallbackReply read_callback_request(std::string_view request, std::string_view expected_state);

// Form-encoded pairs ("+" as a space, %XX decoded); a repeated name keeps its last value.
std::map<std::string, std::string> parse_form(std::string_view query);

// The page the browser shows once the callback is answered.
std::string callback_page(bool signed_in);

struct CallbackLimits {
  std::chrono::milliseconds overall{std::chrono::seconds(300)};
  // One connection may take this long to send its request; a stalled one is closed unanswered
  // and never holds up the others.
  std::chrono::milliseconds per_connection{std::chrono::seconds(10)};
};

// The loopback listener of one sign-in. Connections are served side by side; each request is
// read into at most 8192 bytes.
class CallbackListener {
 public:
  // Listens on 127.0.0.1 with a port the system picks. Fails with
  // "Could not prepare the sign-in: <system error>".
  static Result<std::unique_ptr<CallbackListener>> open();
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // The port the system gave; fails with the system's text.
  Result<std::uint16_t> port() const;

  // Answers requests until the callback with `expected_state` comes: gives its code, or the
  // user's message ("Sign-in was cancelled", ...). Other paths get 404, other or missing states
  // 400, and the wait goes on. Fails with "Sign-in timed out. Please try again." once
  // `limits.overall` has passed, and with "Sign-in was cancelled" when `cancel` fires.
  Result<std::string> wait_for_callback(std::string_view expected_state, const CallbackLimits& limits,
                                        const rt::CancelToken* cancel = nullptr);

  // Stops listening; later connections are refused.
  void close();

 private:
  explicit CallbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens an address in the system browser; "Failed to open URL: ..." on failure.
using OpenUrl = std::function<Status(const std::string& url)>;

// What the person is told while the sign-in waits: the address to open (by hand when no browser
// could be opened), whether one was, and how long the wait lasts.
struct SignInWaiting {
  std::string address;
  bool browser_opened = false;
  std::chrono::milliseconds limit{0};
};

struct BrowserSignInOptions {
  CallbackLimits callback;
  const rt::CancelToken* cancel = nullptr;
  // Called once before the wait for the redirect begins.
  std::function<void(const SignInWaiting&)> waiting{};
};

// The whole sign-in. A TokenResponse: signed in. None: the realm has no loopback redirect for
// "desktop" (the probe got 400); nothing was opened and the caller uses the login window.
// A login that cannot be reached ends it at once with "Could not reach vantiro login: <why>",
// before any browser is opened. A browser that cannot be opened does not end it: the address is told to `options.waiting`, to
// be opened by hand, and the wait goes on to its limit or a cancel.
// Errors carry the text the user reads. Brings the window "main" forward once the code arrives.
Result<std::optional<TokenResponse>> sign_in_with_browser(shell::App& app, const OpenUrl& open_url,
                                                          const BrowserSignInOptions& options = {});

// Brings the window "main" forward (un-minimise, show, focus) on the main thread; nothing when
// there is none.
void focus_main_window(shell::App& app);

// How long the system opener is watched for a failure of its own (no browser to hand the address
// to) before the sign-in takes the browser as opened.
inline constexpr std::chrono::milliseconds kOpenerWatch{2000};

// The program's browser sign-in, opening the address with the registered system opener.
class BrowserSignIn {
 public:
  explicit BrowserSignIn(shell::App& app) : app_(app) {}
  Result<std::optional<TokenResponse>> sign_in(const rt::CancelToken* cancel = nullptr);

 private:
  shell::App& app_;
};

}  // namespace vl::vantiro
