#pragma once
// The meeting scheduler in the running program: its runner (whose loops the exit joins), the
// scheduler commands, and the tray's view of the running scheduler's calendar.
#include <memory>

#include "shell/app.hpp"
#include "support/result.hpp"
#include "tray/next_meeting.hpp"

namespace vl::vantiro {
class SchedulerRunner;
}

namespace vl::app {

struct Assembly;

// Makes the runner and registers it; before the tray, which reads its calendar.
void make_scheduler_runner(Assembly& a, shell::App& app);
Status bind_scheduler_commands(Assembly& a);
// The running scheduler's meetings for the tray menu; none while no scheduler runs.
std::shared_ptr<tray::MeetingCalendar> scheduler_calendar(std::shared_ptr<vantiro::SchedulerRunner> runner);

}  // namespace vl::app
