/*
 * Joins the meeting scheduler to the running program. One shared runner is kept in the Assembly,
 * registered with the App, handed to the scheduler commands and wrapped as the tray's calendar.
 * The runner has to be made first, since the command parts copy the Assembly's pointer as it is at
 * that moment.
 */
#include "app/scheduler_wiring.hpp"

#include <nlohmann/json.hpp>

#include "app/assembly.hpp"
#include "runtime/clock.hpp"
#include "vantiro/scheduler.hpp"
#include "vantiro/scheduler_commands.hpp"
#include "vantiro/scheduler_state.hpp"
#include "vantiro/upcoming.hpp"

namespace vl::app {
namespace {

class RunningSchedulerCalendar final : public tray::MeetingCalendar {
 public:
  explicit RunningSchedulerCalendar(std::shared_ptr<vantiro::SchedulerRunner> runner) : runner_(std::move(runner)) {}

  // An empty optional says that the scheduler is not running; an empty vector says that it runs
  // but gave no meeting. The events are converted inside the callback, so no reference to the
  // scheduler's list is kept after read_if_running returns.
  std::optional<std::vector<tray::UpcomingMeeting>> upcoming_meetings(tray::Instant now) override {
    std::vector<tray::UpcomingMeeting> out;
    const auto at = vantiro::EventInstant::from(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    const bool running = runner_->lists().read_if_running(
        [&](const std::vector<vantiro::VantiroCalendarEvent>& events, const vantiro::IsCovered&) {
          for (const auto& event : events) {
            auto meeting = vantiro::to_upcoming_meeting(event, at);
            if (!meeting) continue;
            out.push_back({meeting->title, meeting->startTime, meeting->endTime, meeting->attendeeNames,
                           meeting->eventKey, meeting->appointmentId, event.meetingLink});
          }
        });
    if (!running) return std::nullopt;
    return out;
  }

 private:
  std::shared_ptr<vantiro::SchedulerRunner> runner_;
};

}  // namespace

// The emitter holds the App by reference, so the App must outlive each call the runner makes to
// it.
void make_scheduler_runner(Assembly& a, shell::App& app) {
  a.scheduler_runner = std::make_shared<vantiro::SchedulerRunner>(
      [&app](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
        app.emit_ordered(event, payload);
        return ok();
      },
      rt::default_clock());
  app.manage(a.scheduler_runner);
}

Status bind_scheduler_commands(Assembly& a) {
  vantiro::SchedulerCommandParts parts{a.scheduler_slot, a.scheduler_runner, &rt::default_clock()};
  // The first bind that fails ends the loop and its error is returned; commands bound before it
  // are not undone here.
  for (const auto& [name, fn] : vantiro::scheduler_commands(std::move(parts))) VL_TRY(a.commands.bind(name, fn));
  return ok();
}

std::shared_ptr<tray::MeetingCalendar> scheduler_calendar(std::shared_ptr<vantiro::SchedulerRunner> runner) {
  return std::make_shared<RunningSchedulerCalendar>(std::move(runner));
}

}  // namespace vl::app
