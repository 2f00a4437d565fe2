#pragma once
// The auto-stop task of one recording: ticks once a second, asks the decision state whether the
// meeting looks over and stops the recording through the tray's stop when it does.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "audio/devices/meeting_apps.hpp"
#include "command/command.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

class MeetingAppDetector;
class RecordingService;
struct AutoStopState;

// What the watcher reads and calls; the recording service's values unless a test passes its own.
struct AutoStopSources {
  std::function<std::uint64_t()> activity_count;
  // The detection's recent list at the wall-clock time given (ms since the epoch).
  std::function<std::optional<std::vector<MeetingAppSession>>(std::uint64_t)> meeting_apps;
  std::function<bool()> is_recording;
  std::function<bool()> is_paused;
  // True once a stop has taken the recording out of its slot: the watcher then ends, so that
  // it never starts a second stop while the first one runs.
  std::function<bool()> stop_under_way;
  std::function<Status(shell::App&)> stop;
  // The generation, scheduled end and silence preference; never null.
  const AutoStopState* state = nullptr;
  rt::Clock* clock = nullptr;
};

// The recording service's values and the detection's last scan; both must outlive the watcher.
AutoStopSources default_auto_stop_sources(RecordingService& service, const MeetingAppDetector& detector);

// Runs until the recording ends, a newer recording takes over (`generation` differs from the
// state's), `stop` is requested or the meeting looks over, in which case it stops the recording.
// The first form uses the App's recording service and meeting-application detection and returns
// at once without them.
void run_auto_stop(shell::App& app, std::uint64_t generation, std::stop_token stop);
void run_auto_stop(shell::App& app, std::uint64_t generation, const AutoStopSources& sources,
                   std::stop_token stop = {});

// An RFC 3339 date-time with a required offset, as ms since the Unix epoch; the error is the
// reason ("premature end of input", ...).
Result<std::int64_t> parse_rfc3339_ms(std::string_view text);

CommandResult auto_stop_set_scheduled_end(CommandContext& context);

}  // namespace vl::audio
