/*
 * Creates the module views and turns what their pages do into changes of the module state. A view
 * opens on its real page, or on a blank one while another module is still signing in, and a task
 * then sends it on. Finished loads are sorted by address into sign-in trouble, ready or nothing
 * yet, while the web application's own pages report through their document title. The session flag
 * and the set of ready modules link the two halves: the handlers set them, and creation reads them
 * to decide whether to hold a load back.
 */
#include "modules/views.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "modules/readiness.hpp"
#include "modules/recovery.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "vantiro/hosts.hpp"

namespace vl::modules {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSignalPrefix = "vantiro-desktop:";

// A module's first load waits while another module's view is still loading without a session:
// the pages would each start their own sign-in against the same profile.
bool defer_first_load(ModuleEnv& env, shell::ModuleViews& views, Module m) {
  // With a session there is no sign-in left to collide with, so the load starts at once.
  if (env.state.web_session.load()) return false;
  // The views are looked up before the lock is taken: a look-up waits for the main thread, whose
  // handlers take the same lock.
  std::array<bool, 4> exists{};
  // The module itself is left out; only the others can hold it back. One that has a view but is
  // not in the ready set is enough.
  for (Module other : kModules) exists[position(other)] = other != m && views.exists(view_label(other));
  return env.state.ready.read([&](const std::set<Module>& ready) {
    return std::any_of(kModules.begin(), kModules.end(),
                       [&](Module other) { return exists[position(other)] && !ready.count(other); });
  });
}

void start_deferred_load(ModuleEnv& env, Module m, std::string target) {
  env.tasks.start([&env, m, target = std::move(target)] {
    // The wait may also end because the 20 s are over, and the page is then loaded without a
    // session so that the view does not stay blank.
    if (!env.tasks.wait_for_web_session(env.state, 20s)) return;
    // Views are looked up afresh, because the window or this view may have been closed during the
    // wait.
    auto views = env.views();
    if (!views || !views->exists(view_label(m))) return;
    (void)views->navigate(view_label(m), target);
    start_readiness_watchdog(env, m);
  });
}

void on_load_finished(ModuleEnv& env, Module m, const std::string& uri) {
  // The blank placeholder of a held-back load is on none of the origins below, so without this
  // return it would reach the last line and count as ready, which would release other modules too
  // early.
  if (url_scheme(uri) == "about") return;
  // The page script was built with the theme of the moment the view was created; this hands over
  // the present one after a load.
  if (auto views = env.views()) (void)views->run_script(view_label(m), theme_script(env.state.dark_mode.load()));
  std::optional<url::Url> page;
  // An address that cannot be parsed leaves host and path empty, so the proxy test below fails on
  // the path.
  if (auto parsed = url::parse(uri)) page = std::move(*parsed);
  const std::string host = page ? page->host : std::string();
  const std::string path = page ? page->path : std::string();
  log::info(kModulesTarget, "vantiro {} loaded {}{}", display_name(m), host, path);
  if (on_origin_of(uri, vantiro::api_origin()) && path.starts_with("/oauth2/")) {
    handle_proxy_login_failure(env, m);
    return;
  }
  if (on_origin_of(uri, vantiro::login_realm_base())) {
    handle_login_page(env, m);
    return;
  }
  // A page of the web application is not ready just because it loaded: it says so itself with the
  // "ready" title. Pages elsewhere send no accepted signal, so for them the finished load has to
  // do.
  if (!on_origin_of(uri, web_app_base())) mark_module_ready(env, m);
}

void on_title_changed(ModuleEnv& env, Module m, const std::string& title, const std::string& uri) {
  if (title.starts_with(kSignalPrefix)) {
    const std::string_view signal = std::string_view(title).substr(kSignalPrefix.size());
    // Only the web application's pages signal; a page elsewhere may set any title it likes.
    if (!on_origin_of(uri, web_app_base())) {
      log::debug(kModulesTarget, "Ignored the {} signal of vantiro {} from another origin", signal, display_name(m));
      return;
    }
    if (signal == "ready") {
      log::info(kModulesTarget, "vantiro {} is ready", display_name(m));
      // The flag goes up before the rest: it ends the waits of held-back loads, and views created
      // from now on load directly.
      env.state.web_session.store(true);
      mark_module_ready(env, m);
      retry_waiting_modules(env, m);
      if (env.state.clear_needs_web_login()) env.emit_badges();
    } else if (signal == "bridge") {
      if (env.hooks.drain) env.hooks.drain(m);
    } else if (signal == "unavailable") {
      mark_module_unavailable(env, m);
    }
    // Signal titles end here, known or not, so they are never read as an unread count.
    return;
  }
  // Likewise the unread count: a page of another host in the chat view must not set the badge.
  if (m == Module::chat && on_origin_of(uri, web_app_base()) && env.state.set_chat_unread(title_unread_count(title)))
    env.emit_badges();
}

}  // namespace

Result<Bounds> Bounds::from_json(const nlohmann::json& value) {
  Bounds b;
  VL_TRY(json::read_record(value, "Bounds",
                           {json::field("x", b.x), json::field("y", b.y), json::field("width", b.width),
                            json::field("height", b.height), json::defaulted("viewportHeight", b.viewportHeight)}));
  return b;
}

shell::ViewRect module_placement(shell::ModuleViews& views, const Bounds& bounds) {
  double offset = 0;
  if (auto window = views.main_window()) {
    const double height = window->main_view.height;
    // With a main view 900 high and a page that measured 860, the offset is 40 and a y of 50
    // becomes 90. A missing measurement or a main view no taller than the page leaves y as it is.
    if (bounds.viewportHeight > 0 && height > bounds.viewportHeight) offset = height - bounds.viewportHeight;
  }
  return {bounds.x, bounds.y + offset, std::max(1.0, bounds.width), std::max(1.0, bounds.height)};
}

shell::ViewColour module_background(bool dark) {
  return dark ? shell::ViewColour{18, 20, 23} : shell::ViewColour{250, 248, 244};
}

std::string theme_script(bool dark) {
  // The leading test makes the script do nothing on pages that do not define the function, such as
  // a login page.
  return std::string("window.__vantiroSetTheme && window.__vantiroSetTheme(") + (dark ? "true" : "false") + ");";
}

shell::ModuleViewHandlers module_view_handlers(const std::shared_ptr<ModuleEnv>& env, Module m) {
  std::weak_ptr<ModuleEnv> weak = env;
  shell::ModuleViewHandlers handlers;
  // The lock keeps the environment alive for the length of this one call.
  handlers.load_finished = [weak, m](const std::string& uri) {
    if (auto held = weak.lock()) on_load_finished(*held, m, uri);
  };
  handlers.title_changed = [weak, m](const std::string& title, const std::string& uri) {
    if (auto held = weak.lock()) on_title_changed(*held, m, title, uri);
  };
  handlers.new_window = [weak](const std::string& requested) {
    if (auto held = weak.lock()) open_module_link(*held, requested);
  };
  return handlers;
}

Status create_module_webview(ModuleEnv& env, Module m, const Bounds& bounds) {
  auto views = env.views();
  // Checked before the pending page is taken, so a call without a window does not use that page
  // up.
  if (!views || !views->main_window()) return fail(kNoMainWindow);
  // Looked up and erased under one lock, so a pending page is handed to one creation only.
  std::optional<std::string> pending = env.state.pending_pages.write([m](auto& pages) {
    std::optional<std::string> out;
    if (auto it = pages.find(m); it != pages.end()) {
      out = std::move(it->second);
      pages.erase(it);
    }
    return out;
  });
  std::string target;
  if (pending) {
    target = std::move(*pending);
  } else {
    auto start = module_base_url(m);
    if (!start) return start.error();
    target = std::move(*start);
  }
  const bool deferred = defer_first_load(env, *views, m);
  const bool dark = env.state.dark_mode.load();

  shell::ModuleViewOptions options;
  options.label = std::string(view_label(m));
  options.url = deferred ? "about:blank" : target;
  options.scripts = {env.scripts.bridge, env.scripts.page ? env.scripts.page(m, dark) : std::string()};
  options.background = module_background(dark);
  options.rect = module_placement(*views, bounds);
  // shared_from_this() needs an environment that is owned by a shared_ptr; the handlers then keep
  // only a weak reference to it.
  if (auto added = views->add(options, module_view_handlers(env.shared_from_this(), m)); !added)
    return fail(fmt::format("Could not open {}: {}", display_name(m), added.error_text()));
  (void)views->hide(options.label);
  // The watchdog starts with the real page. For a held-back load the task starts it after
  // navigating, so the time spent waiting for a session is not held against the module.
  if (deferred) {
    log::info(kModulesTarget, "vantiro {} waits for the first sign-in", display_name(m));
    start_deferred_load(env, m, std::move(target));
  } else {
    start_readiness_watchdog(env, m);
  }
  return ok();
}

}  // namespace vl::modules
