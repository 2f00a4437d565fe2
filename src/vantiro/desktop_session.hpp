#pragma once
// The desktop session: the offline refresh token of the login realm's public client "desktop",
// kept in the credential store. It is exchanged for fresh access tokens (keeping the rotated
// token), handed to the embedded web pages through a hidden child web view of the main window,
// and ended at sign-out with the realm's revocation. Requests to the realm block: run these
// operations on the blocking pool, never on a thread that answers commands. No token, code or
// ticket address is ever logged.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/http_client.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::vantiro {

inline constexpr std::string_view kDesktopClientId = "desktop";
inline constexpr std::string_view kHandoffViewLabel = "vantiro-handoff";
inline constexpr std::string_view kHandoffEnd = "vantiro-desktop://auth/handoff";

// The login realm's endpoints below login_realm_base().
std::string realm_auth_endpoint();
std::string realm_token_endpoint();
std::string realm_revocation_endpoint();
std::string realm_handoff_ticket_endpoint();
std::string realm_handoff_logout_endpoint();

// A request to the realm: 30 seconds in total, redirects not followed.
http::Request realm_request(std::string method, std::string url);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ as they are, space as "+", every other
// byte as %XX; pairs joined with "&" in the given order.
std::string form_encode(std::string_view text);
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// The token endpoint's answer. `refresh_token` absent or null means none.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;

  static Result<TokenResponse> from_json(const nlohmann::json& value);
  bool operator==(const TokenResponse&) const = default;
};

// The hand-off ticket endpoint's answer: the address the hidden web view opens.
struct TicketResponse {
  std::string url;

  static Result<TicketResponse> from_json(const nlohmann::json& value);
};

class DesktopSession {
 public:
  struct Limits {
    std::chrono::milliseconds request{std::chrono::seconds(30)};
    std::chrono::milliseconds handoff_wait{std::chrono::seconds(20)};
    std::chrono::milliseconds sign_out{std::chrono::seconds(8)};
  };

  // The credential store, the window "main" and the child web views (a registered
  // shell::ChildWebViews) are looked up in `app` at each call.
  explicit DesktopSession(shell::App& app) : DesktopSession(app, Limits{}) {}
  DesktopSession(shell::App& app, Limits limits) : app_(app), limits_(limits) {}
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Exchanges the stored refresh token and hands the new access token to the web pages. True
  // only when the hand-off finished. A rotated token is stored; one the realm refuses (400) is
  // removed. Never fails.
  bool refresh_desktop_session();

  // Signs the web pages in with `access_token`. False: finished. True: the pages still need a
  // login (no hand-off at the realm, refused, stopped on a login page, not finished in time, or
  // another hand-off was running, in which case this returns at once). Errors carry the text the
  // caller logs. One hand-off runs at a time per session object.
  Result<bool> hand_off_web_login(const std::string& access_token);

  // Signs the web pages out and revokes the refresh token, within Limits::sign_out; when it
  // returns the stored token is gone. Never fails; problems show in the log only.
  void end_desktop_session();

  // The stored refresh token exchanged for an access token; none when there is no token or the
  // realm gave none. `deadline` bounds the request (sign-out uses it).
  std::optional<std::string> refresh_exchange(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  Result<bool> run_handoff(const std::string& access_token);

  shell::App& app_;
  const Limits limits_;
  std::atomic<bool> handoff_in_progress_{false};
};

}  // namespace vl::vantiro
