/*
 * Sets or clears the time at which the running recording is due to stop by itself, by parsing the
 * given end time and storing it in the recording service.
 */
#include "app/handlers/recording_auto_stop_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "recording/auto_stop_watcher.hpp"
#include "recording/recording_service.hpp"
#include "support/debug_quoted.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::auto_stop";

}  // namespace

CommandResult auto_stop_set_scheduled_end(CommandContext& context) {
  auto end_time = context.optional_arg<std::string>("endTime");
  if (!end_time) return end_time.error();
  // 0 stands for no scheduled end, so a call without endTime clears an earlier one. Text that
  // cannot be parsed returns before the exchange and leaves the stored end as it was.
  std::int64_t stored = 0;
  if (*end_time) {
    auto parsed = parse_rfc3339_ms(**end_time);
    if (!parsed) return fail(fmt::format("Invalid end time {}: {}", debug_quoted(**end_time), parsed.error_text()));
    stored = *parsed;
  }
  auto service = find_recording_service(context.app());
  if (!service) return fail(kNoRecordingService);
  service->auto_stop.scheduled_end.exchange(stored);
  log::info(kTarget, "Auto-stop: scheduled end set to {}", stored);
  return nlohmann::json(nullptr);
}

}  // namespace vl::audio
