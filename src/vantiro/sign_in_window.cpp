/*
 * Runs the sign-in inside an app window and turns its result into an API key in three separate
 * steps. sign_in_with_window makes the verifier, challenge and state, opens the window and blocks
 * on a SignInResultSlot that the window's two rules fill, then hands back the code with its
 * verifier. exchange_sign_in_code trades that pair for an access token, and
 * create_desktop_access_token uses the token to create the key. The steps must run in that order,
 * since each takes what the one before returned. Failures travel back as Result errors.
 */
#include "vantiro/sign_in_window.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <map>

#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "shell/navigating_window.hpp"
#include "support/crypto.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/hosts.hpp"
#include "vantiro/sign_in.hpp"

namespace vl::vantiro {
namespace {

constexpr std::string_view kTarget = "app_lib::vantiro::sign_in";
constexpr std::string_view kMismatch = "Sign-in response did not match this request. Please try again.";

bool is_success(int status) { return status >= 200 && status <= 299; }

// The one field taken from the realm's reply; a failed read leaves through VL_TRY and ends up as
// "Unexpected login response: ...".
struct SignInTokenResponse {
  std::string access_token;
  static Result<SignInTokenResponse> from_json(const nlohmann::json& value) {
    SignInTokenResponse r;
    VL_TRY(json::read_record(value, "SignInTokenResponse", {json::field("access_token", r.access_token)}));
    return r;
  }
};

struct PersonalAccessToken {
  std::string token;
  static Result<PersonalAccessToken> from_json(const nlohmann::json& value) {
    PersonalAccessToken r;
    VL_TRY(json::read_record(value, "PersonalAccessToken", {json::field("token", r.token)}));
    return r;
  }
};

// Path and query play no part. When `other` does not parse or has no host the answer is false,
// which keeps two addresses without a host from counting as the same origin.
bool same_origin(const url::Url& a, std::string_view other) {
  auto b = url::parse(other);
  return b && !b->host.empty() && a.scheme == b->scheme && a.host == b->host && a.port == b->port;
}

// The query of an address without its fragment; empty when there is none.
std::string_view query_of(std::string_view address) {
  // The fragment is cut before the question mark is sought, because a "?" behind "#" belongs to
  // the fragment: "cb?a=1#b?c" gives "a=1" and "cb#b?c" gives nothing. The result is a view into
  // the caller's text and must not outlive it.
  const auto hash = address.find('#');
  if (hash != std::string_view::npos) address = address.substr(0, hash);
  const auto question = address.find('?');
  if (question == std::string_view::npos) return {};
  return address.substr(question + 1);
}

}  // namespace

Result<std::string> build_window_authorization_url(std::string_view state, std::string_view challenge) {
  auto endpoint = url::parse(realm_auth_endpoint());
  if (!endpoint) return endpoint.error();
  std::string address = endpoint->text;
  // Fields added behind a fragment would never reach the server, so the fragment goes first. An
  // endpoint that already has a query is continued with "&": "auth?a=1#top" becomes
  // "auth?a=1&client_id=...", while "auth" becomes "auth?client_id=...".
  if (const auto hash = address.find('#'); hash != std::string::npos) address.resize(hash);
  address += endpoint->query.empty() ? "?" : "&";
  address += form_body({{"client_id", kWindowClientId},
                        {"redirect_uri", kWindowRedirectUri},
                        {"response_type", "code"},
                        {"scope", kWindowScope},
                        {"code_challenge", challenge},
                        {"code_challenge_method", "S256"},
                        {"state", state}});
  return address;
}

bool window_may_visit(std::string_view address) {
  // Matched as a whole string before parsing, since about:blank would fail the scheme test below.
  if (address == "about:blank") return true;
  auto parsed = url::parse(address);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return false;
  return same_origin(*parsed, login_realm_base()) || same_origin(*parsed, api_origin()) ||
         same_origin(*parsed, web_app_origin());
}

Result<std::string> read_window_callback(std::string_view address, std::string_view expected_state) {
  const auto fields = parse_form(query_of(address));
  const auto state = fields.find("state");
  // With the state settled first, an address from a different request can put neither its error
  // text nor its code into this sign-in.
  if (state == fields.end() || !crypto::constant_time_equal(state->second, expected_state)) {
    return fail(std::string(kMismatch));
  }
  if (const auto error = fields.find("error"); error != fields.end()) {
    const auto found = fields.find("error_description");
    const std::string description = found == fields.end() ? std::string() : found->second;
    log::warn(kTarget, "vantiro sign-in returned an error: {} {}", error->second, description);
    // A description that is present but empty counts as missing: the error access_denied without
    // one gives "Sign-in failed: access_denied".
    return fail("Sign-in failed: " + (description.empty() ? error->second : description));
  }
  const auto code = fields.find("code");
  if (code == fields.end()) return fail("Sign-in response carried no authorization code");
  return code->second;
}

// The test and the store happen under one lock, so of two threads sending at once exactly one gets
// true. The outcome is never replaced afterwards.
bool SignInResultSlot::send(Outcome outcome) {
  std::lock_guard lock(mutex_);
  if (outcome_) return false;
  outcome_ = std::move(outcome);
  changed_.notify_all();
  return true;
}

// Without a token this blocks until a rule sends. With one, the loop looks at the outcome before
// the token, so an address that has already arrived wins over a cancel, and a cancel is noticed
// after about 100 ms at the latest. The outcome is copied out, which leaves the slot decided.
SignInResultSlot::Outcome SignInResultSlot::wait(const rt::CancelToken* cancel) {
  std::unique_lock lock(mutex_);
  if (!cancel) {
    changed_.wait(lock, [this] { return outcome_.has_value(); });
    return *outcome_;
  }
  // The cancel token cannot wake this wait: look at it a few times a second.
  while (!outcome_) {
    if (cancel->is_cancelled()) {
      // Stored rather than just returned, so that a redirect caught after the cancel is dropped by
      // send().
      outcome_ = fail(std::string(kSignInCancelled));
      break;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return *outcome_;
}

bool sign_in_navigation_handler(SignInResultSlot& slot, const std::string& address) {
  // Tested before window_may_visit(), which refuses this scheme and would drop the redirect like
  // any foreign page. Returning false keeps the window from loading an address that only carries
  // the answer back.
  if (address.starts_with(kWindowRedirectUri)) {
    slot.send(address);
    return false;
  }
  if (window_may_visit(address)) return true;
  auto parsed = url::parse(address);
  log::info(kTarget, "The sign-in window stays on vantiro's pages; refused a page on {}",
            parsed && !parsed->host.empty() ? parsed->host : std::string("another address"));
  return false;
}

void sign_in_window_event_handler(SignInResultSlot& slot) { slot.send(fail(std::string(kSignInCancelled))); }

Result<WindowSignIn> sign_in_with_window(shell::App& app, const rt::CancelToken* cancel) {
  // The verifier stays out of the address, which carries only its hash; the caller gets it back
  // for the code exchange. Each call draws its own state, which ties the redirect to this window.
  const std::string verifier = random_alphanumeric(64);
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_alphanumeric(32);
  auto address = build_window_authorization_url(state, challenge);
  if (!address) return address.error();

  auto windows = app.try_state<shell::NavigatingWindows>();
  if (!windows) return fail("Could not open the sign-in window: this desktop has no window for it");
  const std::string label(kLoginWindowLabel);
  // The earlier window must go before the new one takes the same label. Its rules hold their own
  // slot, so its cancel cannot end the sign-in started here.
  if (windows->exists(label)) (void)windows->close(label);

  // Shared with both rules because they can outlive this call: after a cancel the function returns
  // with the window still open, and the window's end still sends to the slot.
  auto slot = std::make_shared<SignInResultSlot>();
  shell::NavigatingWindowRules rules;
  rules.allow_navigation = [slot](const std::string& next) { return sign_in_navigation_handler(*slot, next); };
  rules.destroyed = [slot] { sign_in_window_event_handler(*slot); };
  const shell::NavigatingWindowOptions options{label, *address, std::string(kLoginWindowTitle), 480, 720};
  if (auto opened = windows->open(options, std::move(rules)); !opened) {
    return fail("Could not open the sign-in window: " + opened.error_text());
  }

  SignInResultSlot::Outcome outcome = slot->wait(cancel);
  // A cancel comes with the exit, when the window loop may be gone: the window goes with it.
  if (auto* error = std::get_if<Error>(&outcome)) return *error;
  (void)windows->close(label);
  // An Error has already returned above, so the outcome holds the caught address here. The cancel
  // that the closing window sends finds the slot decided and changes nothing.
  auto code = read_window_callback(std::get<std::string>(outcome), state);
  if (!code) return code.error();
  return WindowSignIn{std::move(*code), verifier};
}

Result<std::string> exchange_sign_in_code(const std::string& code, const std::string& verifier) {
  http::Request request = sign_in_http_client("POST", realm_token_endpoint());
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The redirect address and client repeat those of the authorization request, as the grant
  // requires. The realm hashes code_verifier and compares it with the challenge sent there, so the
  // code works only with the verifier of its own sign-in.
  request.body = form_body({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", kWindowRedirectUri},
                            {"client_id", kWindowClientId},
                            {"code_verifier", verifier}});
  auto response = http::send(request);
  if (!response) return fail("Could not reach vantiro login: " + response.error_text());
  if (!is_success(response->status)) {
    log::warn(kTarget, "vantiro token exchange failed: {} {}", http::status_text(response->status), response->body);
    return fail("Sign-in could not be completed (" + http::status_text(response->status) + ")");
  }
  auto tokens = json::decode_text<SignInTokenResponse>(response->body);
  if (!tokens) return fail("Unexpected login response: " + tokens.error_text());
  return std::move(tokens->access_token);
}

std::string desktop_token_name(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // A four-digit year makes 19 characters and the terminator, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("vantiro log desktop ") + text;
}

Result<std::string> create_desktop_access_token(const std::string& access_token) {
  const std::string name = desktop_token_name(std::chrono::system_clock::now());
  http::Request request = sign_in_http_client("POST", api_origin() + "/personal-access-token");
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = nlohmann::json{{"name", name}}.dump();
  auto response = http::send(request);
  if (!response) return fail("Could not reach vantiro: " + response.error_text());
  // Handled ahead of the general status test so that a caller can recognise a refused token by the
  // error's code instead of its text.
  if (response->status == 401) return fail(std::string(kDesktopTokenRejectedText), kDesktopTokenRejected);
  if (!is_success(response->status)) {
    log::warn(kTarget, "Creating the desktop access token failed: {} {}", http::status_text(response->status),
              response->body);
    return fail("vantiro did not accept the sign-in (" + http::status_text(response->status) + ")");
  }
  auto created = json::decode_text<PersonalAccessToken>(response->body);
  if (!created) return fail("Unexpected response from vantiro: " + created.error_text());
  log::info(kTarget, "Created personal access token '{}' for the desktop app", name);
  return std::move(created->token);
}

}  // namespace vl::vantiro
