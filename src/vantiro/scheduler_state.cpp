#include "vantiro/scheduler_state.hpp"

#include <utility>

#include "support/log.hpp"

namespace vl::vantiro {

bool SchedulerSlot::Guard::stop() {
  std::shared_ptr<SchedulerState> state = std::exchange(slot_.state_, nullptr);
  if (!state) return false;
  state->running = false;
  log::info("app_lib::vantiro::scheduler", "Meeting scheduler stop requested");
  // After the record, so that the loop's last record follows it.
  state->stop_requested.cancel();
  return true;
}

}  // namespace vl::vantiro
