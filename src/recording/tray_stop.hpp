#pragma once
// The stop that the tray menu and the auto-stop watcher share: the full stop sequence with a save
// path in the application data folder, then `recording-stop-complete`. The tray itself plugs in
// through the recording service's TrayHooks; without a tray they stay empty and are skipped.
#include <functional>
#include <string_view>

#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

struct TrayHooks {
  // Shows that a stop is under way.
  std::function<void(shell::App&)> show_stopping;
};

// `source` names the caller in the log ("Auto-stop", "Tray"). Answers the stop's result; its
// error text unchanged; kNoRecordingService without a recording service.
Status stop_recording_from_tray(shell::App& app, std::string_view source);

}  // namespace vl::audio
