#include "modules/env.hpp"

#include "shell/app.hpp"
#include "shell/module_views.hpp"

namespace vl::modules {

ModuleTasks::~ModuleTasks() { stop(); }

bool ModuleTasks::start(std::function<void()> task) {
  if (stop_.is_cancelled()) return false;
  return threads_.start(std::move(task));
}

bool ModuleTasks::sleep_for(rt::Clock::Duration d) { return clock_.sleep_for(d, &stop_); }

bool ModuleTasks::wait_for_web_session(const ModuleState& state, std::chrono::milliseconds limit) {
  return modules::wait_for_web_session(state, clock_, limit, &stop_);
}

void ModuleTasks::stop() {
  stop_.cancel();
  threads_.stop();
}

std::shared_ptr<shell::ModuleViews> ModuleEnv::views() const { return app.try_state<shell::ModuleViews>(); }

bool ModuleEnv::view_exists(Module m) const {
  auto v = views();
  return v && v->exists(view_label(m));
}

void ModuleEnv::emit_badges() const {
  if (hooks.emit_badges) hooks.emit_badges();
}

}  // namespace vl::modules
