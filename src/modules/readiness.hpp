#pragma once
// When a module web view may be shown, what happens to a module the workspace does not offer, and
// where a link a module page opens goes. The web-view handlers, the bridge and the sign-in
// recovery call these; each takes the state's locks one at a time and none across a view request.
#include <string>
#include <string_view>

#include "modules/env.hpp"

namespace vl::modules {

// Adds the module to `ready`; shows and focuses its view when it is the visible module.
void mark_module_ready(ModuleEnv& env, Module m);
// Takes the module out of `ready`, marks it unavailable in the badges (emitting them when that
// changed anything) and closes its view from a task.
void mark_module_unavailable(ModuleEnv& env, Module m);
// A page of the web application at its start page ("/", "/home", "/dashboard", trailing slashes
// aside) means the workspace refused the module: it is marked unavailable.
void check_module_home(ModuleEnv& env, Module m, std::string_view host, std::string_view path);
// Links of the schemes tel, http, https and mailto go to the system's opener from a task; any
// other scheme is refused with a warning. Returns at once.
void open_module_link(ModuleEnv& env, const std::string& url);
// A task that reloads the module's page once when it has not signalled ready after 10 s, and
// shows it anyway 10 s later; it ends early when the module becomes ready, waits for a sign-in
// or its view has gone.
void start_readiness_watchdog(ModuleEnv& env, Module m);

// The scheme of an address, lower-cased; empty when it has none.
std::string url_scheme(std::string_view url);

}  // namespace vl::modules
