#pragma once
// The auto-stop task of one recording: ticks once a second, asks the decision state whether the
// meeting looks over and stops the recording through the tray's stop when it does.
#include <cstdint>

namespace vl::shell {
class App;
}

namespace vl::audio {

// Runs until the recording ends, a newer recording takes over (`generation` differs from
// AUTO_STOP_GENERATION) or the meeting looks over, in which case it stops the recording.
void run_auto_stop(shell::App& app, std::uint64_t generation);

}  // namespace vl::audio
