#pragma once
// A module environment over the fake module views and a virtual clock, with the outside services
// recorded: the drains asked for, the badge events, the links opened and the desktop sign-ins.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/module_views_fake.hpp"
#include "modules/env.hpp"
#include "modules/state.hpp"
#include "shell/app.hpp"

namespace vl::test {

// Waits (in real time, at most 10 s) until `done()` holds: for what a module task does once the
// virtual clock has let it go on.
inline bool settles(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Stands for the page script: says which module and theme it was made for.
inline std::string test_page_script(modules::Module m, bool dark) {
  return "page dark=" + std::string(dark ? "true" : "false") + " path=" + std::string(modules::base_path(m));
}

class ModuleRig {
 public:
  explicit ModuleRig(bool display = true) {
    if (display) app.manage<shell::ModuleViews>(views);
    modules::ModuleHooks hooks;
    hooks.drain = [this](modules::Module m) {
      std::lock_guard lock(mutex_);
      drained_.push_back(m);
    };
    hooks.emit_badges = [this] { ++badge_events; };
    hooks.open_external = [this](const std::string& url) -> Status {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return open_result;
    };
    hooks.refresh_desktop_session = [this] {
      ++refreshes;
      if (refresh_gate) refresh_gate();
      return refresh_answer.load();
    };
    env = std::make_shared<modules::ModuleEnv>(app, state, clock, std::move(hooks),
                                               modules::ModuleScripts{"bridge script", test_page_script});
  }
  ~ModuleRig() { env->tasks.stop(); }

  std::vector<modules::Module> drained() {
    std::lock_guard lock(mutex_);
    return drained_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Lets the tasks sleeping now reach their next wait after `d`.
  void advance(std::chrono::milliseconds d) { clock.advance(d); }
  bool ready(modules::Module m) {
    return state.ready.read([m](const auto& s) { return s.count(m) > 0; });
  }
  bool waiting(modules::Module m) {
    return state.waiting_for_login.read([m](const auto& s) { return s.count(m) > 0; });
  }

  shell::App app;
  modules::ModuleState state;
  rt::VirtualClock clock;
  std::shared_ptr<ModuleViewsFake> views = std::make_shared<ModuleViewsFake>();
  std::atomic<int> badge_events{0};
  std::atomic<int> refreshes{0};
  std::atomic<bool> refresh_answer{false};
  // Runs inside the desktop sign-in, on its task.
  std::function<void()> refresh_gate;
  Status open_result = ok();
  std::shared_ptr<modules::ModuleEnv> env;

 private:
  std::mutex mutex_;
  std::vector<modules::Module> drained_;
  std::vector<std::string> opened_;
};

}  // namespace vl::test
