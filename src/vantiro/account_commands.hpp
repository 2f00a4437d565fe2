#pragma once
// Connecting and disconnecting the scheduling-service account: the sign-in (browser first, the
// in-app window when the realm has no loopback redirect or the service refuses the browser's
// token), the pasted API key, and the sign-out. Each blocks its thread while it waits on the
// realm, the service or the person: run them on the executor for peer calls, never on a thread
// that answers commands. No token or key is ever logged.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/cancel_token.hpp"
#include "support/result.hpp"
#include "vantiro/commands.hpp"
#include "vantiro/sign_in.hpp"

namespace vl::shell {
class App;
}

namespace vl::vantiro {

class DesktopSession;

struct AccountCommandParts {
  // Opens the browser sign-in's address (the system browser in the program).
  OpenUrl open_browser;
  // Tells the pages what the browser sign-in waits for (the event "vantiro-sign-in-waiting").
  std::function<void(const SignInWaiting&)> waiting{};
  // Ends the desktop session at sign-out, within its own Limits::sign_out (8 s in the program).
  std::shared_ptr<DesktopSession> session;
  // How long the browser sign-in waits for its redirect (300 s in the program).
  CallbackLimits callback;
};

class AccountCommands {
 public:
  // The App gives the account lock, the scheduler slot, the credential store and the sign-in
  // window (shell::NavigatingWindows; absent without a display).
  AccountCommands(shell::App& app, AccountCommandParts parts) : app_(app), parts_(std::move(parts)) {}
  AccountCommands(const AccountCommands&) = delete;
  AccountCommands& operator=(const AccountCommands&) = delete;

  // Signs the web modules out at disconnect. Owned by the web modules' side; empty until they
  // exist, and then nothing is done for them.
  std::function<void(shell::App&)> sign_out_modules;

  // The whole sign-in: browser → desktop access token → refresh token stored → hand-off to the
  // web pages → validate_api_key; or the window → code exchange → desktop access token →
  // validate_api_key. Errors carry the text the person reads; a failed hand-off never fails it.
  // `through_window`: the person chose the window; the browser is not tried.
  Result<VantiroStatus> sign_in(bool through_window = false);
  // validate_api_key with the key as given.
  Result<VantiroStatus> connect(const std::string& api_key);
  // Under the account lock and the scheduler slot: stops the scheduler, ends the desktop
  // session (bounded), removes the refresh token and the account, signs the modules out. Fails
  // only when the account cannot be removed.
  Status disconnect();

  // Ends sign-ins under way as cancelled (the exit runs it before joining the executor).
  void shutdown();
  // Ends the sign-in under way as cancelled, as the person asked; nothing when none is.
  void cancel_sign_in();

 private:
  // The browser road's key; none when the service refused the browser's token (the window goes on).
  Result<std::optional<std::string>> browser_token(const TokenResponse& tokens);

  shell::App& app_;
  AccountCommandParts parts_;
  rt::CancelToken stop_;
  std::mutex attempt_mutex_;
  // The sign-in under way; cancelled by the person or the exit.
  std::shared_ptr<rt::CancelToken> attempt_;
};

}  // namespace vl::vantiro
