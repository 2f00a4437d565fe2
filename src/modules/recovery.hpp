#pragma once
// Signing the module pages in again when they land on a sign-in page, and signing them out with
// the account. Handlers call the first three on the main thread; the waits and navigations they
// lead to run as module tasks.
#include "modules/env.hpp"

namespace vl::modules {

// The module's page finished on the login host: it waits for a session; the first time since
// sign-out one automatic re-sign-in from the desktop sign-in starts, later the badges ask for the
// web sign-in.
void handle_login_page(ModuleEnv& env, Module m);
// The page finished at the sign-in proxy: reloaded twice with growing delays, then shown as it is.
void handle_proxy_login_failure(ModuleEnv& env, Module m);
// A module signalled ready (a session exists): the others that wait for one load their start
// page again at once.
void retry_waiting_modules(ModuleEnv& env, Module ready_module);
// After a sign-in: clears needsWebLogin and reloads the waiting modules one after another, each
// further one once a session exists or after 10 s.
void reload_waiting_modules(ModuleEnv& env);
// Closes every module view, clears the shared profile's web session and returns the state to its
// start values (but the theme, pending pages and recent notifications). Then emits the badges.
void sign_out_modules(ModuleEnv& env);

}  // namespace vl::modules
