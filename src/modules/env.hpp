#pragma once
// What the module web views, their readiness, recovery and commands share: the application, the
// one ModuleState, the owned threads their background tasks run on, and the few outside services
// they call (the bridge drain, the badge sender, the system opener, the desktop sign-in). The
// composition root makes one and connects it; nothing here is global.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "modules/catalogue.hpp"
#include "modules/state.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
class ModuleViews;
}  // namespace vl::shell

namespace vl::modules {

// Threads of the module tasks (deferred loads, watchdogs, retries, reloads, preloading, links).
// Every wait goes through the clock and ends early once stop() has begun.
class ModuleTasks {
 public:
  explicit ModuleTasks(rt::Clock& clock) : clock_(clock) {}
  // stop().
  ~ModuleTasks();
  ModuleTasks(const ModuleTasks&) = delete;
  ModuleTasks& operator=(const ModuleTasks&) = delete;

  // Runs `task` on a thread of its own; false (and it does not run) once stop() has begun.
  bool start(std::function<void()> task);
  // Sleeps `d` on the clock; false when stopping cut it short.
  bool sleep_for(rt::Clock::Duration d);
  // wait_for_web_session on the tasks' clock; false when stopping cut it short.
  bool wait_for_web_session(const ModuleState& state, std::chrono::milliseconds limit);
  bool stopping() const { return stop_.is_cancelled(); }
  // Cancelled when stop() begins: long waits outside these threads (a sign-in) end with it.
  const rt::CancelToken& stop_token() const { return stop_; }
  // Wakes every sleeping task and joins them all. Idempotent; not from a task of its own.
  void stop();

  rt::Clock& clock() const { return clock_; }

 private:
  rt::Clock& clock_;
  rt::CancelToken stop_;
  rt::ThreadGroup threads_;  // last: its threads use the members above
};

struct ModuleHooks {
  // Starts one drain of the module's bridge (the title signal "bridge").
  std::function<void(Module)> drain;
  // Sends the badge record to the windows; called with no lock of the state held.
  std::function<void()> emit_badges;
  // Hands a link to the system's opener; fails with the opener's text.
  std::function<Status(const std::string& url)> open_external;
  // Signs the web pages in again from the stored desktop sign-in; true when that worked.
  std::function<bool()> refresh_desktop_session;
};

// The two scripts every module page gets before its own: the bridge, then the page script made
// for the module and the theme.
struct ModuleScripts {
  std::string bridge;
  std::function<std::string(Module, bool dark)> page;
};

class ModuleEnv : public std::enable_shared_from_this<ModuleEnv> {
 public:
  ModuleEnv(shell::App& app, ModuleState& state, rt::Clock& clock, ModuleHooks hooks, ModuleScripts scripts)
      : app(app), state(state), hooks(std::move(hooks)), scripts(std::move(scripts)), tasks(clock) {}

  // The registered module views; null without a display (looked up at each call).
  std::shared_ptr<shell::ModuleViews> views() const;
  bool view_exists(Module m) const;
  // Calls hooks.emit_badges when it is connected.
  void emit_badges() const;
  rt::Clock& clock() const { return tasks.clock(); }

  shell::App& app;
  ModuleState& state;
  const ModuleHooks hooks;
  const ModuleScripts scripts;
  ModuleTasks tasks;  // last: its tasks use the members above
};

inline constexpr const char* kModulesTarget = "app_lib::vantiro::modules";

}  // namespace vl::modules
