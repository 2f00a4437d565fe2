#include "app/database_startup.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

#include "database/startup.hpp"
#include "database/state.hpp"
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::database {
namespace {

constexpr const char* kSetupTarget = "app_lib::database::setup";

void emit_first_launch(shell::App& app) {
  app.emit("first-launch-detected", nullptr);
  log::info(kSetupTarget, "Emitted first-launch-detected after delay");
}

// The first-launch notice, given the window time to start listening. A state of the app, so the
// wait is cancelled and its thread joined when the app releases its states.
class FirstLaunchNotice {
 public:
  explicit FirstLaunchNotice(shell::App& app) : timer_(kFirstLaunchDelay, [&app] { emit_first_launch(app); }) {}

 private:
  static constexpr std::chrono::milliseconds kFirstLaunchDelay{500};
  rt::Timer timer_;
};

}  // namespace

Status initialize_database_on_startup(shell::App& app) {
  auto first_launch = is_first_launch();
  if (!first_launch) return first_launch.error();
  if (*first_launch) {
    log::info(kSetupTarget, "First launch detected - will notify window when ready");
    app.manage(std::make_shared<FirstLaunchNotice>(app));
    return ok();
  }

  auto manager = open_database_with_recovery();
  if (!manager) return fail("Failed to initialize database manager: " + manager.error_text());
  app.manage(std::make_shared<AppState>(AppState{std::move(manager).value()}));
  log::info(kSetupTarget, "Database initialized successfully");
  return ok();
}

void notify_first_launch(shell::App& app) {
  rt::default_clock().sleep_for(std::chrono::milliseconds(500));
  emit_first_launch(app);
}

}  // namespace vl::database
