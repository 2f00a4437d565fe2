#pragma once
// The module web views inside the main window: their creation (address, scripts, background and
// handlers), their placement over the interface's module area, the first load held back until a
// session exists, and the handlers of finished loads, title changes and new-window requests.
#include <nlohmann/json_fwd.hpp>

#include <string>

#include "modules/env.hpp"
#include "shell/module_views.hpp"
#include "support/result.hpp"

namespace vl::modules {

// Where the interface wants a module view, in CSS pixels of its page; `viewportHeight` is the
// page's inner height as it measured it, 0 when it did not say.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewportHeight = 0;

  // An object with x, y, width, height (required) and viewportHeight (optional), or an array of
  // four or five numbers in that order.
  static Result<Bounds> from_json(const nlohmann::json& value);
};

inline constexpr const char* kNoMainWindow = "Main window is not available";

// Logical position and size: moved down by the amount the main view is taller than a positive
// viewportHeight, each side at least 1.
shell::ViewRect module_placement(shell::ModuleViews& views, const Bounds& bounds);

// Creates the module's view, hidden, at its pending page or start page ("about:blank" while
// another module is still loading and no session exists: the page follows once one does, within
// 20 s). The caller has made sure no view with the module's label exists. Fails with
// "Main window is not available", the address's error or "Could not open {name}: {error}".
Status create_module_webview(ModuleEnv& env, Module m, const Bounds& bounds);

// The view's background for the theme.
shell::ViewColour module_background(bool dark);
// "window.__vantiroSetTheme && window.__vantiroSetTheme(true);" or (false).
std::string theme_script(bool dark);

// The handlers of one module's view; each holds the environment weakly and does nothing once it
// has gone.
shell::ModuleViewHandlers module_view_handlers(const std::shared_ptr<ModuleEnv>& env, Module m);

}  // namespace vl::modules
