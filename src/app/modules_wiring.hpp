#pragma once
// The embedded web modules in the assembly: the one module state, the environment of the module
// views with its owned tasks, the bridge over the registered module views (made at set-up, when
// the desktop has registered them), the bridge loop, the eight commands and the modules' sign-out
// at disconnect.
#include <memory>
#include <mutex>
#include <vector>

#include "app/assembly.hpp"

namespace vl::modules {
class ModuleBridge;
class ModuleBridgeLoop;
class ModuleEnv;
struct ModuleState;
}  // namespace vl::modules

namespace vl::shell {
class ModuleViews;
}

namespace vl::app {

class ModuleWiring {
 public:
  // The bridge and the views it holds by reference, made at set-up; shared with the hooks that
  // reach the bridge, which find it empty without a display.
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<modules::ModuleBridge> bridge;
    std::shared_ptr<shell::ModuleViews> views;
  };

  // The bridge, once set-up has made it; null without a display. Safe from any thread.
  std::shared_ptr<modules::ModuleBridge> bridge() const;
  // Makes the bridge over the registered module views (if any) and starts the bridge loop.
  void start(shell::App& app);
  // Stops the loop and the module tasks and ends a web sign-in under way; idempotent.
  void shutdown();

  std::shared_ptr<modules::ModuleState> state;
  std::shared_ptr<modules::ModuleEnv> env;
  std::unique_ptr<modules::ModuleBridgeLoop> loop;
  // How the bridge reaches the notification filter; set by wire_modules.
  std::shared_ptr<notifications::NotificationService> notifications;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
};

// After the notifications and the account commands. Fails only on a binding mistake.
Status wire_modules(Assembly& assembly, shell::App& app);

void add_module_connections(const Assembly& assembly, std::vector<Assembly::Connection>& out);

}  // namespace vl::app
