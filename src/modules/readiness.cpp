#include "modules/readiness.hpp"

#include <cctype>
#include <chrono>

#include "shell/module_views.hpp"
#include "support/log.hpp"

namespace vl::modules {
namespace {

using namespace std::chrono_literals;

std::string describe(const shell::ViewRect& r) {
  return fmt::format("({}, {}) {}x{}", r.x, r.y, r.width, r.height);
}

void log_geometry(shell::ModuleViews& views, Module m) {
  if (!log::enabled(log::Level::debug, kModulesTarget)) return;
  auto window = views.main_window();
  if (!window) return;
  const double scale = window->scale > 0 ? window->scale : 1.0;
  auto module_rect = views.bounds(view_label(m));
  log::debug(kModulesTarget, "module geometry: window outer {}x{} inner {}x{} (scale {}), main webview {}, module {}",
             window->outer_width / scale, window->outer_height / scale, window->inner_width / scale,
             window->inner_height / scale, scale, describe(window->main_view),
             module_rect ? describe(*module_rect) : module_rect.error_text());
  (void)views.run_script_for_result(view_label(m), "[innerWidth, innerHeight]", [](shell::ScriptResult result) {
    if (result.json) log::debug(kModulesTarget, "module viewport (css px): {}", *result.json);
  });
}

}  // namespace

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool valid = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!valid) return {};
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

void mark_module_ready(ModuleEnv& env, Module m) {
  env.state.ready.write([m](auto& ready) { ready.insert(m); });
  if (env.state.visible.get() != m) return;
  auto views = env.views();
  if (!views || !views->exists(view_label(m))) return;
  (void)views->show(view_label(m));
  (void)views->focus(view_label(m));
  log_geometry(*views, m);
}

void mark_module_unavailable(ModuleEnv& env, Module m) {
  log::warn(kModulesTarget, "vantiro {} is not available for this workspace", display_name(m));
  env.state.ready.write([m](auto& ready) { ready.erase(m); });
  const bool changed = env.state.badges.write([m](BadgeRecord& b) {
    const BadgeRecord before = b;
    switch (m) {
      case Module::inbox:
        b.inbox = 0;
        b.inboxAvailable = false;
        break;
      case Module::chat:
        b.chat = 0;
        b.chatAvailable = false;
        break;
      case Module::time:
        b.timeAvailable = false;
        break;
      case Module::calendar:
        b.calendarAvailable = false;
        break;
    }
    return !(before == b);
  });
  if (changed) env.emit_badges();
  env.tasks.start([&env, m] {
    auto views = env.views();
    if (views && views->exists(view_label(m))) (void)views->close(view_label(m));
  });
}

void check_module_home(ModuleEnv& env, Module m, std::string_view host, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const bool home = path.empty() || path == "/home" || path == "/dashboard";
  if (home && host == web_app_host()) mark_module_unavailable(env, m);
}

void open_module_link(ModuleEnv& env, const std::string& url) {
  const std::string scheme = url_scheme(url);
  if (scheme != "tel" && scheme != "http" && scheme != "https" && scheme != "mailto") {
    log::warn(kModulesTarget, "Blocked opening a {} link from a vantiro module", scheme.empty() ? "schemeless" : scheme);
    return;
  }
  env.tasks.start([&env, url] {
    Status opened = env.hooks.open_external ? env.hooks.open_external(url) : fail("no system opener is connected");
    if (!opened) log::warn(kModulesTarget, "Could not open link from vantiro module: {}", opened.error_text());
  });
}

void start_readiness_watchdog(ModuleEnv& env, Module m) {
  env.tasks.start([&env, m] {
    for (int round = 0; round < 2; ++round) {
      if (!env.tasks.sleep_for(10s)) return;
      if (env.state.waiting_for_login.read([m](const auto& s) { return s.count(m) > 0; })) return;
      auto views = env.views();
      if (!views || !views->exists(view_label(m))) return;
      if (env.state.ready.read([m](const auto& s) { return s.count(m) > 0; })) return;
      if (round == 0) {
        if (auto start = module_base_url(m)) {
          log::warn(kModulesTarget, "vantiro {} has not rendered; reloading it once", display_name(m));
          (void)views->navigate(view_label(m), *start);
          continue;
        }
      }
      log::warn(kModulesTarget, "vantiro {} never signalled ready; showing it anyway", display_name(m));
      mark_module_ready(env, m);
      return;
    }
  });
}

}  // namespace vl::modules
