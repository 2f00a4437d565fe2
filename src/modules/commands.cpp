#include "modules/commands.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

#include "modules/readiness.hpp"
#include "shell/module_views.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vl::modules {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 4> kIdentifiers{"calendar", "inbox", "chat", "time"};
constexpr std::array<Module, 3> kPreloaded{Module::calendar, Module::inbox, Module::chat};

// Unknown counts as available.
bool offered(ModuleEnv& env, Module m) {
  const BadgeRecord b = env.state.badge_snapshot();
  const TriState& available = m == Module::calendar ? b.calendarAvailable
                              : m == Module::inbox  ? b.inboxAvailable
                              : m == Module::chat   ? b.chatAvailable
                                                    : b.timeAvailable;
  return available.value_or(true);
}

bool is_ready(ModuleEnv& env, Module m) {
  return env.state.ready.read([m](const std::set<Module>& s) { return s.count(m) > 0; });
}

void preload(ModuleEnv& env, const Bounds& bounds) {
  for (Module m : kPreloaded) {
    if (env.tasks.stopping()) return;
    if (!offered(env, m) || env.view_exists(m)) continue;
    log::info(kModulesTarget, "Starting vantiro {} module in the background", display_name(m));
    if (auto created = create_module_webview(env, m, bounds); !created) {
      log::warn(kModulesTarget, "{}", created.error_text());
      continue;
    }
    const auto started = env.clock().now();
    while (!is_ready(env, m) && env.view_exists(m) &&
           std::chrono::duration_cast<std::chrono::seconds>(env.clock().now() - started).count() <= 9) {
      if (!env.tasks.sleep_for(200ms)) return;
    }
  }
}

Result<std::shared_ptr<shell::ModuleViews>> views_or_refusal(ModuleEnv& env) {
  auto views = env.views();
  if (!views) return fail(kNeedsDisplay);
  return views;
}

CommandResult null_or(const Status& done) {
  if (!done) return done.error();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<ModuleArg> ModuleArg::from_json(const nlohmann::json& value) {
  auto index = json::variant(value, kIdentifiers);
  if (!index) return index.error();
  return ModuleArg{kModules[*index]};
}

Status module_show(ModuleEnv& env, Module m, const Bounds& bounds) {
  auto views = views_or_refusal(env);
  if (!views) return views.error();
  if (!offered(env, m))
    return fail(fmt::format("unavailable: {} is not enabled for your vantiro workspace.", display_name(m)));
  env.state.visible.set(m);
  for (Module other : kModules) {
    if (other != m && (*views)->exists(view_label(other))) (void)(*views)->hide(view_label(other));
  }
  const std::string label(view_label(m));
  if (!(*views)->exists(label)) {
    log::info(kModulesTarget, "Opening vantiro {} module", display_name(m));
    return create_module_webview(env, m, bounds);
  }
  VL_TRY((*views)->place(label, module_placement(**views, bounds)));
  if (is_ready(env, m)) {
    VL_TRY((*views)->show(label));
    (void)(*views)->focus(label);
  }
  return ok();
}

Status module_set_bounds(ModuleEnv& env, Module m, const Bounds& bounds) {
  auto views = views_or_refusal(env);
  if (!views) return views.error();
  const std::string label(view_label(m));
  if (!(*views)->exists(label)) return ok();
  return (*views)->place(label, module_placement(**views, bounds));
}

Status module_hide_all(ModuleEnv& env) {
  auto views = views_or_refusal(env);
  if (!views) return views.error();
  env.state.visible.set(std::nullopt);
  for (Module m : kModules) {
    if ((*views)->exists(view_label(m))) (void)(*views)->hide(view_label(m));
  }
  return ok();
}

Status module_open_path(ModuleEnv& env, Module m, const std::string& path) {
  auto views = views_or_refusal(env);
  if (!views) return views.error();
  auto address = module_url_for_path(m, path);
  if (!address) return fail(fmt::format("Not a {} page: {}", display_name(m), path));
  const std::string label(view_label(m));
  if (!(*views)->exists(label)) {
    env.state.pending_pages.write([&](auto& pages) { pages.insert_or_assign(m, *address); });
    return ok();
  }
  env.state.ready.write([m](auto& s) { s.erase(m); });
  (void)(*views)->hide(label);
  return (*views)->navigate(label, *address);
}

void module_set_theme(ModuleEnv& env, bool dark) {
  env.state.dark_mode.store(dark);
  auto views = env.views();
  if (!views) return;
  for (Module m : kModules) {
    if (views->exists(view_label(m))) (void)views->run_script(view_label(m), theme_script(dark));
  }
}

Status modules_prewarm(ModuleEnv& env) {
  auto views = views_or_refusal(env);
  if (!views) return views.error();
  auto window = (*views)->main_window();
  if (!window) return fail(kNoMainWindow);
  // The window's client area in physical pixels; an unreadable size counts as 2200 x 1400.
  const bool sized = window->inner_width > 0 && window->inner_height > 0;
  double width = sized ? window->inner_width : 2200;
  double height = sized ? window->inner_height : 1400;
  const double scale = window->scale > 0 ? window->scale : 1.0;
  width /= scale;
  height /= scale;
  const Bounds bounds{-100 - width, 0, width, height, 0};
  env.tasks.start([&env, bounds] { preload(env, bounds); });
  return ok();
}

std::vector<std::pair<std::string, CommandFn>> module_commands(std::shared_ptr<ModuleEnv> env) {
  std::vector<std::pair<std::string, CommandFn>> out;
  out.emplace_back("vantiro_modules_prewarm", [env](CommandContext&) -> CommandResult { return null_or(modules_prewarm(*env)); });
  out.emplace_back("vantiro_module_show", [env](CommandContext& c) -> CommandResult {
    auto m = c.arg<ModuleArg>("module");
    if (!m) return m.error();
    auto bounds = c.arg<Bounds>("bounds");
    if (!bounds) return bounds.error();
    return null_or(module_show(*env, m->value, *bounds));
  });
  out.emplace_back("vantiro_module_set_bounds", [env](CommandContext& c) -> CommandResult {
    auto m = c.arg<ModuleArg>("module");
    if (!m) return m.error();
    auto bounds = c.arg<Bounds>("bounds");
    if (!bounds) return bounds.error();
    return null_or(module_set_bounds(*env, m->value, *bounds));
  });
  out.emplace_back("vantiro_module_hide_all", [env](CommandContext&) -> CommandResult { return null_or(module_hide_all(*env)); });
  out.emplace_back("vantiro_module_set_theme", [env](CommandContext& c) -> CommandResult {
    auto dark = c.arg<bool>("dark");
    if (!dark) return dark.error();
    module_set_theme(*env, *dark);
    return nlohmann::ordered_json(nullptr);
  });
  out.emplace_back("vantiro_module_badges", [env](CommandContext&) -> CommandResult {
    return badges_ordered_json(env->state.badge_snapshot());
  });
  out.emplace_back("vantiro_module_open_path", [env](CommandContext& c) -> CommandResult {
    auto m = c.arg<ModuleArg>("module");
    if (!m) return m.error();
    auto path = c.arg<std::string>("path");
    if (!path) return path.error();
    return null_or(module_open_path(*env, m->value, *path));
  });
  return out;
}

}  // namespace vl::modules
