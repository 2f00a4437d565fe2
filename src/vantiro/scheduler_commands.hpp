#pragma once
// The interface's scheduler commands: vantiro_start_scheduler, vantiro_stop_scheduler,
// vantiro_is_scheduler_running, vantiro_refresh_appointments and vantiro_get_todays_appointments.
// The two that fetch from the service block on it: bind them as model commands.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"

namespace vl::rt {
class Clock;
}

namespace vl::shell {
class App;
}

namespace vl::vantiro {

class SchedulerRunner;
class SchedulerSlot;

struct SchedulerCommandParts {
  std::shared_ptr<SchedulerSlot> slot;
  std::shared_ptr<SchedulerRunner> runner;
  // Gives "now" for the minutes until each meeting.
  rt::Clock* clock = nullptr;
};

std::vector<std::pair<std::string_view, CommandFn>> scheduler_commands(SchedulerCommandParts parts);

// Starts the meeting scheduler for the stored account unless it runs already; "Not connected to
// vantiro" without one. Reads the stored account (a secret): run it where a command of the
// scheduler would run.
Status start_meeting_scheduler(shell::App& app, SchedulerSlot& slot, SchedulerRunner& runner);

}  // namespace vl::vantiro
