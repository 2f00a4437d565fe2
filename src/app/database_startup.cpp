#include "app/database_startup.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

#include "database/repositories/summary.hpp"
#include "database/startup.hpp"
#include "database/state.hpp"
#include "runtime/timer.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "support/secrets.hpp"

namespace vl::database {
namespace {

constexpr const char* kSetupTarget = "app_lib::database::setup";
constexpr const char* kInterruptedSummary =
    "The summary was interrupted because the program ended. Please generate it again.";

void emit_first_launch(shell::App& app) {
  app.emit("first-launch-detected", nullptr);
  log::info(kSetupTarget, "Emitted first-launch-detected after delay");
}

// The first-launch notice, given the window time to start listening. A state of the app, so the
// wait is cancelled and its thread joined when the app releases its states.
class FirstLaunchNotice {
 public:
  FirstLaunchNotice(shell::App& app, rt::Clock& clock)
      : timer_(kFirstLaunchDelay, [&app] { emit_first_launch(app); }, clock) {}

 private:
  static constexpr std::chrono::milliseconds kFirstLaunchDelay{500};
  rt::Timer timer_;
};

}  // namespace

PoolOptions app_pool_options(shell::App& app) {
  PoolOptions options;
  options.keys = app.try_state<secrets::KeyStore>();
  return options;
}

Status initialize_database_on_startup(shell::App& app, rt::Clock& clock) {
  auto first_launch = is_first_launch();
  if (!first_launch) return first_launch.error();
  if (*first_launch) {
    log::info(kSetupTarget, "First launch detected - will notify window when ready");
    app.manage(std::make_shared<FirstLaunchNotice>(app, clock));
    return ok();
  }

  auto manager = open_database_with_recovery(app_pool_options(app));
  if (!manager) return fail("Failed to initialize database manager: " + manager.error_text());
  app.manage(std::make_shared<AppState>(AppState{std::move(manager).value()}));
  log::info(kSetupTarget, "Database initialized successfully");
  // No summary of this run exists yet: one still marked as running was cut off when the program
  // last ended, and the interface would wait for it for ever.
  auto state = app.try_state<AppState>();
  if (auto ended = fail_interrupted_summaries(state->db_manager.pool(), kInterruptedSummary); !ended)
    log::warn(kSetupTarget, "Could not end the summaries left running: {}", ended.error_text());
  else if (*ended > 0)
    log::info(kSetupTarget, "{} summaries left running when the program ended are marked as failed", *ended);
  return ok();
}

void notify_first_launch(shell::App& app) {
  rt::default_clock().sleep_for(std::chrono::milliseconds(500));
  emit_first_launch(app);
}

}  // namespace vl::database
