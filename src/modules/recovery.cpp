#include "modules/recovery.hpp"

#include <chrono>
#include <vector>

#include "modules/readiness.hpp"
#include "shell/module_views.hpp"
#include "support/log.hpp"

namespace vl::modules {
namespace {

using namespace std::chrono_literals;

void hide_if_exists(shell::ModuleViews* views, Module m) {
  if (views && views->exists(view_label(m))) (void)views->hide(view_label(m));
}

void set_needs_web_login(ModuleEnv& env) {
  if (env.state.set_needs_web_login()) env.emit_badges();
}

void run_auto_sign_in(ModuleEnv& env) {
  const bool signed_in = env.hooks.refresh_desktop_session && env.hooks.refresh_desktop_session();
  env.state.auto_sign_in_attempted.store(true);
  env.state.auto_sign_in_running.store(false);
  if (signed_in) {
    log::info(kModulesTarget, "Signed the vantiro pages in again from the desktop sign-in");
    reload_waiting_modules(env);
  } else {
    set_needs_web_login(env);
  }
}

}  // namespace

void handle_login_page(ModuleEnv& env, Module m) {
  env.state.web_session.store(false);
  env.state.waiting_for_login.write([m](auto& s) { s.insert(m); });
  if (!env.state.auto_sign_in_attempted.load()) {
    if (!env.state.auto_sign_in_running.exchange(true)) {
      if (!env.tasks.start([&env] { run_auto_sign_in(env); })) env.state.auto_sign_in_running.store(false);
      return;
    }
  }
  if (env.state.auto_sign_in_attempted.load() && !env.state.auto_sign_in_running.load()) set_needs_web_login(env);
}

void handle_proxy_login_failure(ModuleEnv& env, Module m) {
  const std::uint32_t n = env.state.proxy_failures.write([m](auto& counts) { return ++counts[m]; });
  if (n > 2) {
    log::warn(kModulesTarget, "vantiro {} login kept failing; showing the error", display_name(m));
    mark_module_ready(env, m);
    return;
  }
  log::warn(kModulesTarget, "vantiro {} login failed at the proxy; retrying ({})", display_name(m), n);
  auto start = module_base_url(m);
  if (!start) return;
  env.tasks.start([&env, m, n, address = std::move(*start)] {
    const auto delay = std::chrono::milliseconds(500) * n + std::chrono::milliseconds(1500) * position(m);
    if (!env.tasks.sleep_for(delay)) return;
    if (m != Module::calendar && !env.tasks.wait_for_web_session(env.state, 10s)) return;
    if (auto views = env.views()) (void)views->navigate(view_label(m), address);
  });
}

void retry_waiting_modules(ModuleEnv& env, Module ready_module) {
  const std::set<Module> waiting = env.state.waiting_for_login.write([ready_module](auto& s) {
    s.erase(ready_module);
    return std::exchange(s, {});
  });
  if (waiting.empty()) return;
  auto views = env.views();
  if (!views) return;
  for (Module m : waiting) {
    if (!views->exists(view_label(m))) continue;
    auto start = module_base_url(m);
    if (!start) continue;
    log::info(kModulesTarget, "Retrying vantiro {} now that a session exists", display_name(m));
    env.state.ready.write([m](auto& s) { s.erase(m); });
    if (env.state.visible.get() == m) (void)views->hide(view_label(m));
    (void)views->navigate(view_label(m), *start);
  }
}

void reload_waiting_modules(ModuleEnv& env) {
  const std::set<Module> taken = env.state.waiting_for_login.take();
  if (env.state.clear_needs_web_login()) env.emit_badges();
  if (taken.empty()) return;
  env.state.web_session.store(false);
  // The set keeps the catalogue order.
  std::vector<Module> order(taken.begin(), taken.end());
  auto views = env.views();
  for (Module m : order) {
    env.state.ready.write([m](auto& s) { s.erase(m); });
    hide_if_exists(views.get(), m);
  }
  env.tasks.start([&env, order] {
    bool first = true;
    for (Module m : order) {
      if (!first && !env.tasks.wait_for_web_session(env.state, 10s)) return;
      first = false;
      auto views = env.views();
      auto start = module_base_url(m);
      if (!views || !views->exists(view_label(m)) || !start) continue;
      (void)views->navigate(view_label(m), *start);
      start_readiness_watchdog(env, m);
    }
  });
}

void sign_out_modules(ModuleEnv& env) {
  env.state.web_session.store(false);
  env.state.auto_sign_in_attempted.store(false);
  auto views = env.views();
  bool cleared = false;
  if (views) {
    for (Module m : kModules) {
      if (!views->exists(view_label(m))) continue;
      if (!cleared) cleared = views->clear_browsing_data().ok();
      (void)views->close(view_label(m));
    }
    // The profile is shared with the main window's view: clearing through it ends the session too.
    if (!cleared && views->main_window()) {
      if (auto done = views->clear_browsing_data(); !done)
        log::warn(kModulesTarget, "Could not clear vantiro web session: {}", done.error_text());
    }
  }
  env.state.reset_for_sign_out();
  env.emit_badges();
}

}  // namespace vl::modules
