#include "app/handlers/vantiro_account_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/assembly.hpp"
#include "shell/app.hpp"
#include "support/system_opener.hpp"
#include "vantiro/account_commands.hpp"
#include "support/log.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/scheduler_commands.hpp"

namespace vl::app {

Status bind_vantiro_account_commands(Assembly& a, shell::App& app) {
  vantiro::AccountCommandParts parts;
  parts.open_browser = [&app](const std::string& address) {
    return process::open_link_watched(app.try_state<process::SystemOpener>(), address, vantiro::kOpenerWatch);
  };
  // The page shows the address to open by hand when no browser could be, and when the wait ends.
  parts.waiting = [&app](const vantiro::SignInWaiting& waiting) {
    app.emit("vantiro-sign-in-waiting",
             nlohmann::json{{"address", waiting.address},
                            {"browserOpened", waiting.browser_opened},
                            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(waiting.limit).count()}});
  };
  parts.session = app.try_state<vantiro::DesktopSession>();
  a.account_commands = std::make_shared<vantiro::AccountCommands>(app, std::move(parts));
  // The web modules' sign-out is connected by their wiring.

  auto account = a.account_commands;
  // A connected account has its meetings announced whatever page is open.
  auto schedule = [slot = a.scheduler_slot, runner = a.scheduler_runner](shell::App& app, const vantiro::VantiroStatus& status) {
    if (!status.connected) return;
    if (auto started = vantiro::start_meeting_scheduler(app, *slot, *runner); !started)
      log::warn("app_lib::vantiro::commands", "Meeting scheduler not started after sign-in: {}", started.error_text());
  };
  VL_TRY(a.commands.bind("vantiro_sign_in", [account, schedule](CommandContext& context) -> CommandResult {
    // An optional choice of the settings page: the in-app window instead of the system browser.
    auto window = context.optional_arg<bool>("window");
    if (!window) return window.error();
    auto status = account->sign_in(window->value_or(false));
    if (!status) return status.error();
    schedule(context.app(), *status);
    return status->to_json();
  }));
  VL_TRY(a.commands.bind("vantiro_cancel_sign_in", [account](CommandContext&) -> CommandResult {
    account->cancel_sign_in();
    return nlohmann::ordered_json(nullptr);
  }));
  VL_TRY(a.commands.bind("vantiro_connect", [account, schedule](CommandContext& context) -> CommandResult {
    auto key = context.arg<std::string>("apiKey");
    if (!key) return key.error();
    auto status = account->connect(*key);
    if (!status) return status.error();
    schedule(context.app(), *status);
    return status->to_json();
  }));
  VL_TRY(a.commands.bind("vantiro_disconnect", [account](CommandContext&) -> CommandResult {
    VL_TRY(account->disconnect());
    return nlohmann::ordered_json(nullptr);
  }));
  return ok();
}

}  // namespace vl::app
