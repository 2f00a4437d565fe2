/*
 * Runs the account's sign-in, key connect and sign-out. sign_in gets a key through the browser or
 * the window, and both roads end in validate_api_key, as connect does directly. The attempt's
 * cancel token ties sign_in to cancel_sign_in and shutdown, which run on other threads;
 * attempt_mutex_ guards the pointer to it. disconnect works separately, under the account lock and
 * then the scheduler slot.
 */
#include "vantiro/account_commands.hpp"

#include "shell/app.hpp"
#include "support/log.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/scheduler_state.hpp"
#include "vantiro/sign_in_window.hpp"

namespace vl::vantiro {
namespace {

constexpr std::string_view kCommands = "app_lib::vantiro::commands";
constexpr std::string_view kSignIn = "app_lib::vantiro::sign_in";

// The window road: the window's code exchanged and turned into a desktop access token.
Result<std::string> token_through_window(shell::App& app, const rt::CancelToken& stop) {
  auto signed_in = sign_in_with_window(app, &stop);
  if (!signed_in) return signed_in.error();
  auto access = exchange_sign_in_code(signed_in->code, signed_in->verifier);
  if (!access) return access.error();
  auto token = create_desktop_access_token(*access);
  // Only the text is passed on: on this road a refusal has no further road to fall back to, so the
  // caller needs no code.
  if (!token) return fail(token.error_text());
  return token;
}

}  // namespace

Result<std::optional<std::string>> AccountCommands::browser_token(const TokenResponse& tokens) {
  auto token = create_desktop_access_token(tokens.access_token);
  if (!token) {
    // Only a refusal leads to the window. Other errors, such as a failed request, end the sign-in
    // here.
    if (token.error().code != kDesktopTokenRejected) return token.error();
    log::warn(kSignIn, "vantiro did not accept the desktop sign-in; using the login window");
    // A success holding no key: sign_in finds api_key still empty and opens the window.
    return std::optional<std::string>();
  }
  if (tokens.refresh_token) {
    auto store = credential_store(app_);
    if (!store) return store.error();
    VL_TRY(save_desktop_refresh_token(*store, *tokens.refresh_token));
  }
  // A missing session becomes a failed Result, so it takes the same warning path as a failed
  // hand-off and the key is still returned.
  auto handed = parts_.session ? parts_.session->hand_off_web_login(tokens.access_token)
                               : Result<bool>(fail("The desktop session is not registered"));
  if (!handed) {
    log::warn(kSignIn, "Could not hand the login to the web pages: {}", handed.error_text());
  } else if (*handed) {
    log::info(kSignIn, "Web pages will ask for the vantiro login when opened");
  }
  return std::optional<std::string>(std::move(*token));
}

void AccountCommands::shutdown() {
  // stop_ goes first: a sign_in that registers its attempt after cancel_sign_in has run finds
  // stop_ set and cancels itself, and one registered earlier is reached through attempt_.
  stop_.cancel();
  cancel_sign_in();
}

void AccountCommands::cancel_sign_in() {
  std::lock_guard lock(attempt_mutex_);
  if (attempt_) attempt_->cancel();
}

Result<VantiroStatus> AccountCommands::sign_in(bool through_window) {
  log::info(kCommands, "Signing in to vantiro...");
  // Shared ownership keeps this token alive for the waits below, even after a newer sign_in has
  // replaced attempt_.
  auto attempt = std::make_shared<rt::CancelToken>();
  {
    std::lock_guard lock(attempt_mutex_);
    if (attempt_) attempt_->cancel();  // one sign-in at a time: the newer one goes on
    attempt_ = attempt;
    // Checked under the same lock as the registration, so a shutdown can't slip between the two.
    if (stop_.is_cancelled()) attempt->cancel();
  }
  std::optional<std::string> api_key;
  if (!through_window) {
    auto browser = sign_in_with_browser(app_, parts_.open_browser,
                                        {.callback = parts_.callback, .cancel = attempt.get(), .waiting = parts_.waiting});
    if (!browser) return browser.error();
    // An empty optional is no error: the browser road isn't available, and the window takes over
    // below.
    if (browser->has_value()) {
      auto token = browser_token(**browser);
      if (!token) return token.error();
      api_key = std::move(*token);
    }
  }
  if (!api_key) {
    auto token = token_through_window(app_, *attempt);
    if (!token) return token.error();
    api_key = std::move(*token);
  }
  return validate_api_key(app_, *api_key);
}

Result<VantiroStatus> AccountCommands::connect(const std::string& api_key) {
  log::info(kCommands, "Connecting to vantiro...");
  return validate_api_key(app_, api_key);
}

Status AccountCommands::disconnect() {
  auto account_lock = app_.try_state<AccountLock>();
  auto scheduler = app_.try_state<SchedulerSlot>();
  if (!account_lock || !scheduler) return fail("The vantiro account services are not registered");
  // Both locks are held until return, the account lock taken first. Code that needs both must keep
  // this order, or two threads can block each other.
  auto account_held = account_lock->lock();
  log::info(kCommands, "Disconnecting from vantiro...");
  auto scheduler_held = scheduler->lock();
  scheduler_held.stop();
  // Bounded by the session's own sign-out limit; it logs its failures and the time-out.
  if (parts_.session) parts_.session->end_desktop_session();
  auto store = credential_store(app_);
  if (!store) return store.error();
  (void)clear_desktop_refresh_token(*store);
  // A failure returns before the modules are signed out, with the scheduler already stopped. The
  // refresh token's removal above is best effort, its result dropped.
  VL_TRY(clear_credentials(*store));
  if (sign_out_modules) sign_out_modules(app_);
  log::info(kCommands, "vantiro disconnected and scheduler stopped");
  return ok();
}

}  // namespace vl::vantiro
