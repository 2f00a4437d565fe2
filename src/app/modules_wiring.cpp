/*
 * Builds the module environment, its bridge and the loop that drives them, in two stages.
 * wire_modules() runs at assembly: it creates the state, the hooks, the loop and the commands,
 * while the slot for the bridge is still empty. start() runs at set-up, fills the slot if module
 * views are registered, and starts the loop. Callbacks made in the first stage therefore hold the
 * slot and look the bridge up at each call. shutdown() stops the loop before the tasks.
 */
#include "app/modules_wiring.hpp"

#include <nlohmann/json.hpp>

#include "modules/bridge.hpp"
#include "modules/bridge_loop.hpp"
#include "modules/commands.hpp"
#include "modules/readiness.hpp"
#include "modules/recovery.hpp"
#include "modules/web_sign_in.hpp"
#include "notifications/service.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "shell/module_views.hpp"
#include "support/system_opener.hpp"
#include "vantiro/account_commands.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/sign_in.hpp"
#include "vantiro/sign_in_window.hpp"

namespace vl::app {
namespace {

// Hands out a copy of the shared pointer, so the bridge stays alive during the caller's use and
// the mutex is not held while the bridge works.
std::shared_ptr<modules::ModuleBridge> bridge_in(ModuleWiring::Slot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.bridge;
}

// The steps keep references to `app` and `stop`, so both must outlive their use. Services are
// looked up when a step runs, not when the steps are made.
modules::WebSignInSteps web_sign_in_steps(shell::App& app, const rt::CancelToken& stop) {
  modules::WebSignInSteps steps;
  steps.refresh_desktop_session = [&app] {
    auto session = app.try_state<vantiro::DesktopSession>();
    // A session that is not registered counts as not refreshed, whereas the steps below that
    // cannot go on without their service answer with an error.
    return session && session->refresh_desktop_session();
  };
  steps.sign_in_with_browser = [&app, &stop]() -> Result<std::optional<vantiro::TokenResponse>> {
    auto browser = app.try_state<vantiro::BrowserSignIn>();
    if (!browser) return fail("The browser sign-in is not registered");
    return browser->sign_in(&stop);
  };
  steps.save_desktop_refresh_token = [&app](const std::string& token) {
    return vantiro::save_desktop_refresh_token(app, token);
  };
  steps.hand_off_web_login = [&app](const std::string& token) -> Result<bool> {
    auto session = app.try_state<vantiro::DesktopSession>();
    if (!session) return fail("The desktop session is not registered");
    return session->hand_off_web_login(token);
  };
  steps.sign_in_with_window = [&app, &stop]() -> Status {
    // The value of a successful sign-in is dropped, since this step reports only whether it
    // worked.
    auto signed_in = vantiro::sign_in_with_window(app, &stop);
    if (!signed_in) return signed_in.error();
    return ok();
  };
  return steps;
}

}  // namespace

std::shared_ptr<modules::ModuleBridge> ModuleWiring::bridge() const { return bridge_in(*slot); }

void ModuleWiring::start(shell::App& app) {
  if (auto views = app.try_state<shell::ModuleViews>()) {
    // Weak, because the environment's drain hook owns the slot and the slot owns the bridge: a
    // strong pointer in the bridge's callbacks would close a circle and none of them would be
    // freed.
    std::weak_ptr<modules::ModuleEnv> weak = env;
    // The five null entries are the callbacks assigned one by one below, before the bridge is
    // made.
    modules::BridgeServices services{*views, *state, env->clock(), env->hooks.emit_badges, nullptr, nullptr, nullptr, nullptr, nullptr};
    services.send_to_main = [&app](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
      // Emitting returns nothing to check here, so this callback reports success once the event is
      // handed over.
      app.emit_ordered_to("main", event, payload);
      return ok();
    };
    services.notify = [notes = notifications](const std::string& title, const std::string& body) -> Status {
      if (!notes) return fail("Notifications are not available");
      return modules::show_filtered_notification(*notes, title, body);
    };
    services.open_module_link = [weak](const std::string& url) {
      if (auto held = weak.lock()) modules::open_module_link(*held, url);
    };
    services.check_module_home = [weak](modules::Module m, const std::string& host, const std::string& path) {
      if (auto held = weak.lock()) modules::check_module_home(*held, m, host, path);
    };
    // Drain results arrive on the main thread; the notification daemon may keep a caller waiting.
    services.off_main = [weak](std::function<void()> work) {
      // Once the environment is gone the work is dropped, since its task owner went with it.
      if (auto held = weak.lock()) held->tasks.start(std::move(work));
    };
    auto made = modules::ModuleBridge::make(std::move(services));
    // Taken only after the bridge is complete, so callers of bridge() are not kept waiting while
    // it is built.
    std::lock_guard lock(slot->mutex);
    // The bridge holds the views by reference: they stay with it.
    slot->bridge = std::move(made);
    slot->views = std::move(views);
  }
  // Started without a display too; the drain callback then finds the slot empty and does nothing.
  loop->start();
}

void ModuleWiring::shutdown() {
  // The loop goes first, so that it starts no further drains while the views and tasks are being
  // ended.
  if (loop) loop->stop();
  // The exit holds the window loop while it waits for the module tasks: their requests to it end.
  if (env)
    if (auto views = env->views()) views->end();
  if (env) env->tasks.stop();
}

Status wire_modules(Assembly& a, shell::App& app) {
  auto wiring = std::make_shared<ModuleWiring>();
  wiring->state = std::make_shared<modules::ModuleState>();
  wiring->notifications = a.notifications;
  auto state = wiring->state;
  modules::ModuleHooks hooks;
  // Captures the slot, not a bridge, because the bridge does not exist until start().
  hooks.drain = [slot = wiring->slot](modules::Module m) {
    if (auto bridge = bridge_in(*slot)) bridge->drain_bridge(m);
  };
  // Holds the state by shared pointer. The environment takes the state by reference, and since it
  // owns this hook the state lives as long as it does.
  hooks.emit_badges = [&app, state] { modules::emit_module_badges(app, *state); };
  hooks.open_external = [&app](const std::string& url) {
    return process::open_link(app.try_state<process::SystemOpener>(), url);
  };
  hooks.refresh_desktop_session = [&app] {
    auto session = app.try_state<vantiro::DesktopSession>();
    return session && session->refresh_desktop_session();
  };
  modules::ModuleScripts scripts{std::string(modules::bridge_script()), modules::page_script};
  wiring->env = std::make_shared<modules::ModuleEnv>(app, *state, rt::default_clock(), std::move(hooks), std::move(scripts));

  // The credentials are loaded at each request, so a sign-in or sign-out is seen without
  // rebuilding the loop. The badge hook is copied from the environment because `hooks` has been
  // moved into it.
  modules::InboxServices inbox{*state, [&app] { return vantiro::load_credentials(app); }, wiring->env->hooks.emit_badges,
                               // Without a display there is no bridge and no one to show them to.
                               [slot = wiring->slot](const std::string& title, const std::string& body) {
                                 if (auto bridge = bridge_in(*slot)) bridge->show_bridge_notification(title, body);
                               }};
  wiring->loop = std::make_unique<modules::ModuleBridgeLoop>(
      std::move(inbox),
      [slot = wiring->slot] {
        if (auto bridge = bridge_in(*slot)) bridge->drain_all_bridges();
      },
      rt::default_clock());
  a.modules = wiring;

  auto env = wiring->env;
  for (auto& [name, fn] : modules::module_commands(env)) VL_TRY(a.commands.bind(name, std::move(fn)));
  // Bound apart from the other module commands because its steps need the App of the call and the
  // stop token of the module tasks; through that token, stopping the tasks in shutdown() also ends
  // a sign-in that is waiting.
  VL_TRY(a.commands.bind("vantiro_web_sign_in", [env](CommandContext& context) -> CommandResult {
    // The pages it signs in live in the module views.
    if (!env->views()) return fail(modules::kNeedsDisplay);
    VL_TRY(modules::vantiro_web_sign_in(*env, web_sign_in_steps(context.app(), env->tasks.stop_token())));
    return nlohmann::ordered_json(nullptr);
  }));
  // Set only when the account commands exist, which is why they must be wired before the modules.
  if (a.account_commands)
    a.account_commands->sign_out_modules = [env](shell::App&) { modules::sign_out_modules(*env); };
  // The set-up hook owns the wiring and is what calls start(), so the bridge is made only when
  // set-up gets this far.
  a.setup.poll_inbox_unread = [wiring](shell::App& app) { wiring->start(app); };
  return ok();
}

void add_module_connections(const Assembly& a, std::vector<Assembly::Connection>& out) {
  out.push_back({"modules", a.modules != nullptr});
  // The entries below read through a.modules, so without it the report ends at the one false
  // "modules" entry.
  if (!a.modules) return;
  const modules::ModuleHooks& h = a.modules->env->hooks;
  out.push_back({"modules.drain", static_cast<bool>(h.drain)});
  out.push_back({"modules.emit_badges", static_cast<bool>(h.emit_badges)});
  out.push_back({"modules.open_external", static_cast<bool>(h.open_external)});
  out.push_back({"modules.refresh_desktop_session", static_cast<bool>(h.refresh_desktop_session)});
  out.push_back({"modules.page_script", static_cast<bool>(a.modules->env->scripts.page)});
  out.push_back({"modules.bridge_loop", a.modules->loop != nullptr});
  out.push_back({"modules.notifications", a.modules->notifications != nullptr});
}

}  // namespace vl::app
