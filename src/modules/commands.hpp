#pragma once
// The interface's module commands: preloading, showing one module over its area, following the
// area's bounds, hiding all, opening a page of a module, the theme and the badges. Each reads its
// arguments, then acts through the module views; none waits for a page to load.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "modules/env.hpp"
#include "modules/views.hpp"

namespace vl::modules {

// Without a display (no module views registered) the commands that drive views answer this.
inline constexpr const char* kNeedsDisplay = "Embedded pages need a display";

// The command argument `module`: one of the four identifiers, exactly.
struct ModuleArg {
  Module value = Module::calendar;
  static Result<ModuleArg> from_json(const nlohmann::json& value);
};

Status module_show(ModuleEnv& env, Module m, const Bounds& bounds);
Status module_set_bounds(ModuleEnv& env, Module m, const Bounds& bounds);
Status module_hide_all(ModuleEnv& env);
Status module_open_path(ModuleEnv& env, Module m, const std::string& path);
void module_set_theme(ModuleEnv& env, bool dark);
// Starts the preloading of the calendar, inbox and chat off-screen; fails only without a main window.
Status modules_prewarm(ModuleEnv& env);

// vantiro_modules_prewarm, vantiro_module_show, vantiro_module_set_bounds, vantiro_module_hide_all,
// vantiro_module_set_theme, vantiro_module_badges and vantiro_module_open_path.
std::vector<std::pair<std::string, CommandFn>> module_commands(std::shared_ptr<ModuleEnv> env);

}  // namespace vl::modules
