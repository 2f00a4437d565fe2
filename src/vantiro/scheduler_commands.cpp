/*
 * These commands start, stop and query the meeting scheduler and list today's meetings as JSON. A
 * started scheduler and the commands share one SchedulerState through the slot, whose mutex makes
 * a start, a stop and a refresh take turns. A refresh fetches into that shared state when the slot
 * holds one; otherwise, as for today's appointments, the meetings go into a temporary state built
 * from the stored account.
 */
#include "vantiro/scheduler_commands.hpp"

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "vantiro/calendar_fetch.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/scheduler.hpp"
#include "vantiro/scheduler_state.hpp"
#include "vantiro/upcoming.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::commands";
constexpr const char* kNotConnected = "Not connected to vantiro";
constexpr const char* kConnectFirst = "Not connected to vantiro. Please connect your account first.";

// A client of the stored account; `not_connected` when none is stored.
Result<VantiroClient> stored_client(shell::App& app, const char* not_connected) {
  auto account = load_credentials(app);
  // Two different misses: the first is a failure to read the store, passed on as it is; the second
  // is a store without an account, answered with the caller's wording.
  if (!account) return account.error();
  if (!*account) return fail(not_connected);
  return VantiroClient((*account)->api_key, (*account)->user_id).ending_with(app);
}

nlohmann::ordered_json listed(const std::shared_ptr<SchedulerState>& state, const rt::Clock& clock) {
  return to_json(upcoming_meetings(StateSchedulerSource(state), clock));
}

// Today's meetings fetched into a state of their own, which is then dropped.
CommandResult fetch_fresh(shell::App& app, const char* not_connected, const rt::Clock& clock) {
  auto client = stored_client(app, not_connected);
  if (!client) return client.error();
  auto state = std::make_shared<SchedulerState>(std::move(client).value());
  fetch_todays_events(*state);
  return listed(state, clock);
}

}  // namespace

Status start_meeting_scheduler(shell::App& app, SchedulerSlot& slot, SchedulerRunner& runner) {
  SchedulerSlot::Guard held = slot.lock();
  // A state left in the slot with its running flag cleared does not block a start; it is replaced
  // below.
  if (held.state() && held.state()->running.load()) {
    log::info(kTarget, "Meeting scheduler already running");
    return ok();
  }
  auto client = stored_client(app, kNotConnected);
  if (!client) return client.error();
  auto state = std::make_shared<SchedulerState>(std::move(client).value());
  // The runner and the slot share one state, so it is moved only after this call. The guard is
  // still held, so no other command finds the slot between the two steps.
  runner.start(scheduler_for_state(state));
  held.state() = std::move(state);
  log::info(kTarget, "Meeting scheduler started");
  return ok();
}

std::vector<std::pair<std::string_view, CommandFn>> scheduler_commands(SchedulerCommandParts parts) {
  // The lambdas share this one copy, which keeps the slot and runner alive as long as any command
  // exists. The clock is a plain pointer and must outlive them.
  auto p = std::make_shared<SchedulerCommandParts>(std::move(parts));
  if (!p->clock) p->clock = &rt::default_clock();
  return {
      {"vantiro_start_scheduler",
       [p](CommandContext& context) -> CommandResult {
         VL_TRY(start_meeting_scheduler(context.app(), *p->slot, *p->runner));
         return nlohmann::ordered_json(nullptr);
       }},
      {"vantiro_stop_scheduler",
       [p](CommandContext&) -> CommandResult {
         if (p->slot->stop()) log::info(kTarget, "Meeting scheduler stopped");
         return nlohmann::ordered_json(nullptr);
       }},
      {"vantiro_is_scheduler_running",
       [p](CommandContext&) -> CommandResult {
         // The copied pointer keeps the state alive even if a stop empties the slot before the
         // flag is read.
         auto state = p->slot->current();
         return nlohmann::ordered_json(state && state->running.load());
       }},
      {"vantiro_refresh_appointments",
       [p](CommandContext& context) -> CommandResult {
         {
           // Held across the refresh, so a start, stop or query waits for it. Nothing is
           // announced: the running scheduler's announced keys are left as they are.
           SchedulerSlot::Guard slot = p->slot->lock();
           if (auto state = slot.state()) {
             fetch_todays_events(*state);
             return listed(state, *p->clock);
           }
         }
         // The inner scope has released the slot's mutex by now, so this fetch does not hold up a
         // start or stop.
         return fetch_fresh(context.app(), kNotConnected, *p->clock);
       }},
      {"vantiro_get_todays_appointments",
       [p](CommandContext& context) -> CommandResult { return fetch_fresh(context.app(), kConnectFirst, *p->clock); }},
  };
}

}  // namespace vl::vantiro
