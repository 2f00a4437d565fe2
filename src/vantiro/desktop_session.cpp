/*
 * Keeps the desktop sign-in alive, passes it on to the app's web pages and ends it. A stored
 * refresh token is exchanged for an access token, which buys a ticket address; a hidden web view
 * opens that address, and its callbacks report through a HandoffOutcome whether the hand-off
 * finished or stopped on a login page. Sign-out makes a fresh exchange, ends the web sessions and
 * revokes the token, all under one deadline, and then clears the local token whatever the service
 * answered.
 */
#include "vantiro/desktop_session.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/app.hpp"
#include "shell/child_webview.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/hosts.hpp"

namespace vl::vantiro {
namespace {

constexpr std::string_view kTarget = "app_lib::vantiro::desktop_session";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

using SteadyClock = std::chrono::steady_clock;

bool is_success(int status) { return status >= 200 && status <= 299; }

// The host the hand-off may stay on; empty when the realm's own address does not parse.
std::string login_host() {
  auto base = url::parse(login_realm_base());
  return base ? base->host : std::string();
}

bool on_login_host(const std::string& address, const std::string& host) {
  auto parsed = url::parse(address);
  // The empty test matters when login_host failed: without it, an address with no host would
  // compare equal to the empty string.
  return parsed && !host.empty() && parsed->host == host;
}

// The one-shot outcome of a hand-off: the first rule to send decides it, and nothing is taken
// once the waiting side has stopped waiting.
class HandoffOutcome {
 public:
  // True when this call decided the outcome.
  bool send(bool stopped_on_login) {
    std::lock_guard lock(mutex_);
    // A second call, or one made after the wait has closed, changes nothing and gets false.
    if (!open_ || value_) return false;
    value_ = stopped_on_login;
    changed_.notify_all();
    return true;
  }
  // Returns none when the limit runs out first. Closing happens under the same lock as the final
  // read, so no send can succeed unseen after it.
  std::optional<bool> wait_and_close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return value_.has_value(); });
    open_ = false;
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::optional<bool> value_;
};

// The remaining time before `deadline`, at most `limit`; zero once it has passed.
std::chrono::milliseconds bounded(std::chrono::milliseconds limit,
                                  std::optional<SteadyClock::time_point> deadline) {
  // With a limit of 30 s, 4 s left gives 4 s and 60 s left gives 30 s. Less than a full
  // millisecond is cut to zero, which callers take as "do not send".
  if (!deadline) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  if (left <= std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
  return std::min(limit, left);
}

bool passed(SteadyClock::time_point deadline) { return SteadyClock::now() >= deadline; }

}  // namespace

std::string realm_auth_endpoint() { return login_realm_base() + "/protocol/openid-connect/auth"; }
std::string realm_token_endpoint() { return login_realm_base() + "/protocol/openid-connect/token"; }
std::string realm_revocation_endpoint() { return login_realm_base() + "/protocol/openid-connect/revoke"; }
std::string realm_handoff_ticket_endpoint() { return login_realm_base() + "/desktop-handoff/ticket"; }
std::string realm_handoff_logout_endpoint() { return login_realm_base() + "/desktop-handoff/logout"; }

// Redirects are not followed, so a 3xx comes back as a plain status and fails is_success, and the
// tokens in the request go no further than the given address. The callers here replace the 30 s
// time-out with their own.
http::Request realm_request(std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(30);
  request.follow_redirects = false;
  return request;
}

// Works byte by byte: "a b/c" becomes "a+b%2Fc", and a two-byte UTF-8 character becomes two
// escapes, such as "%C3%A9". The unsigned cast keeps bytes from 0x80 up from turning into negative
// indexes into kHex.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Once a pair is written `out` holds at least its '=', so this is true only for the first
    // field. The pairs a=1 2 and b=x&y give "a=1+2&b=x%26y".
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

Result<TokenResponse> TokenResponse::from_json(const nlohmann::json& value) {
  TokenResponse r;
  VL_TRY(json::read_record(value, "TokenResponse",
                           {json::field("access_token", r.access_token), json::field("refresh_token", r.refresh_token)}));
  return r;
}

Result<TicketResponse> TicketResponse::from_json(const nlohmann::json& value) {
  TicketResponse r;
  VL_TRY(json::read_record(value, "TicketResponse", {json::field("url", r.url)}));
  return r;
}

// Trades the stored refresh token for an access token. Failures all come back as none, so a caller
// with a deadline has to look at the clock to tell a time-out from a refusal.
std::optional<std::string> DesktopSession::refresh_exchange(std::optional<SteadyClock::time_point> deadline) {
  const auto stored = load_desktop_refresh_token(app_);
  if (!stored) return std::nullopt;
  http::Request request = realm_request("POST", realm_token_endpoint());
  request.timeout = bounded(limits_.request, deadline);
  if (request.timeout.count() == 0) return std::nullopt;
  request.headers.push_back({"Content-Type", std::string(kFormType)});
  request.body = form_body({{"grant_type", "refresh_token"}, {"client_id", kDesktopClientId}, {"refresh_token", *stored}});
  auto response = http::send(request);
  if (!response) return std::nullopt;
  // Only this status drops the stored token. No answer, a server error or an unreadable body keeps
  // it for a later attempt.
  if (response->status == 400) {
    log::warn(kTarget, "The desktop sign-in is no longer valid; the app will ask again when it needs it");
    (void)clear_desktop_refresh_token(app_);
    return std::nullopt;
  }
  if (!is_success(response->status)) return std::nullopt;
  auto tokens = json::decode_text<TokenResponse>(response->body);
  if (!tokens) return std::nullopt;
  // The service may answer with a new refresh token. It is stored before returning so that the
  // next exchange uses it; if storing fails, the access token is still handed out.
  if (tokens->refresh_token && *tokens->refresh_token != *stored) {
    (void)save_desktop_refresh_token(app_, *tokens->refresh_token);
  }
  return tokens->access_token;
}

bool DesktopSession::refresh_desktop_session() {
  auto access = refresh_exchange();
  if (!access) return false;
  auto needs_login = hand_off_web_login(*access);
  // The hand-off answers true for "the login window is needed", so success here is a result that
  // holds false. An error counts as failure.
  return needs_login && !*needs_login;
}

Result<bool> DesktopSession::hand_off_web_login(const std::string& access_token) {
  // One hand-off at a time, as they share one view label. A second caller does not wait; it is
  // told at once that the login window is needed.
  if (handoff_in_progress_.exchange(true)) return true;
  auto outcome = run_handoff(access_token);
  // Each return of run_handoff passes through here, so an early exit there does not leave the flag
  // set.
  handoff_in_progress_.store(false);
  return outcome;
}

Result<bool> DesktopSession::run_handoff(const std::string& access_token) {
  http::Request request = realm_request("POST", realm_handoff_ticket_endpoint());
  request.timeout = limits_.request;
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  auto response = http::send(request);
  if (!response) return fail("Could not reach vantiro login: " + response.error_text());
  // A missing endpoint or a refusal is an ordinary answer that leads to the login window; errors
  // are kept for an unreachable service, an unusable ticket or a view that cannot be made.
  if (response->status == 404) {
    log::info(kTarget, "vantiro login has no desktop handoff yet; using the login window");
    return true;
  }
  if (!is_success(response->status)) {
    log::warn(kTarget, "Desktop handoff was refused ({})", http::status_text(response->status));
    return true;
  }
  auto ticket = json::decode_text<TicketResponse>(response->body);
  if (!ticket) return fail("Unexpected handoff response: " + ticket.error_text());
  auto address = url::parse(ticket->url);
  if (!address) return address.error();
  const std::string host = login_host();
  // Checked before the view exists, because allow_navigation judges later addresses against this
  // same host.
  if (host.empty() || address->host != host) return fail("Handoff URL is not on the vantiro login");

  if (!app_.window("main")) return fail("Main window is not available");
  auto views = app_.try_state<shell::ChildWebViews>();
  if (!views) return fail("Could not start the handoff: this desktop cannot add web views to a window");
  const std::string label(kHandoffViewLabel);
  // A view left under this label is removed first, since the new one takes the same name.
  if (views->exists(label)) (void)views->close(label);

  // Shared with both callbacks, so one that fires after this function has returned still finds a
  // live object, already closed.
  auto outcome = std::make_shared<HandoffOutcome>();
  shell::ChildWebViewRules rules;
  rules.allow_navigation = [outcome, host](const std::string& next) {
    // Tested before the host rule. Reaching this address is the success signal; the navigation
    // itself is refused, so the end page is not loaded.
    if (next.starts_with(kHandoffEnd)) {
      outcome->send(false);
      return false;
    }
    return on_login_host(next, host);
  };
  rules.page_loaded = [outcome, host](const std::string& loaded) {
    if (!on_login_host(loaded, host)) return;
    // Logs only when this call decided the outcome; a page that loads after the end signal or
    // after the time-out stays silent.
    if (outcome->send(true)) log::warn(kTarget, "Desktop handoff stopped on a login page; using the login window");
  };
  // A 10 by 10 view at -10000, -10000 keeps the hand-off out of the user's sight.
  const shell::ChildWebViewOptions options{label, ticket->url, -10000, -10000, 10, 10};
  if (auto added = views->add("main", options, std::move(rules)); !added) {
    return fail("Could not start the handoff: " + added.error_text());
  }

  // Blocks the calling thread, so the callbacks have to arrive on another one. The view is closed
  // before the outcome is examined, whichever way the wait ended.
  const std::optional<bool> stopped_on_login = outcome->wait_and_close(limits_.handoff_wait);
  (void)views->close(label);
  if (!stopped_on_login) {
    log::warn(kTarget, "Desktop handoff did not finish in time");
    return true;
  }
  if (!*stopped_on_login) log::info(kTarget, "Handed the vantiro login to the app's web pages");
  return *stopped_on_login;
}

void DesktopSession::end_desktop_session() {
  // One deadline for all requests: with a sign_out limit of 5 s and an exchange that took 3 s, the
  // later requests share the remaining 2 s.
  const auto deadline = SteadyClock::now() + limits_.sign_out;
  const auto first = load_desktop_refresh_token(app_);
  if (first) {
    bool timed_out = false;
    const auto access = refresh_exchange(deadline);
    // Read right after the exchange, since its none does not say whether time ran out. If time
    // remains but there is no access token, the logout is skipped and the revocation is still
    // tried.
    timed_out = passed(deadline);
    if (!timed_out && access) {
      http::Request request = realm_request("POST", realm_handoff_logout_endpoint());
      request.timeout = bounded(limits_.request, deadline);
      request.headers.push_back({"Authorization", "Bearer " + *access});
      auto response = http::send(request);
      if (!response) {
        timed_out = passed(deadline);
        if (!timed_out) log::warn(kTarget, "Could not end the web pages' sessions: {}", response.error_text());
      } else if (!is_success(response->status)) {
        log::warn(kTarget, "Ending the web pages' sessions returned {}", http::status_text(response->status));
      } else {
        log::info(kTarget, "Ended the web pages' vantiro sessions");
      }
    }
    if (!timed_out) {
      // The exchange may have replaced the stored token, and then the new one must be revoked. It
      // may also have cleared it after a 400; the token read at the start serves then.
      const std::string token = load_desktop_refresh_token(app_).value_or(*first);
      http::Request request = realm_request("POST", realm_revocation_endpoint());
      request.timeout = bounded(limits_.request, deadline);
      request.headers.push_back({"Content-Type", std::string(kFormType)});
      request.body = form_body({{"client_id", kDesktopClientId}, {"token", token}, {"token_type_hint", "refresh_token"}});
      // Time may have run out since the last check; a zero time-out counts as timed out and
      // nothing is sent.
      if (request.timeout.count() == 0) {
        timed_out = true;
      } else if (auto response = http::send(request); !response) {
        timed_out = passed(deadline);
        if (!timed_out) log::warn(kTarget, "Could not revoke the desktop sign-in: {}", response.error_text());
      }
    }
    // A time-out ends only the remote part; the local token is cleared below in each case, also
    // when none was loaded.
    if (timed_out) log::warn(kTarget, "Desktop sign-out timed out; signing out locally");
  }
  (void)clear_desktop_refresh_token(app_);
}

}  // namespace vl::vantiro
