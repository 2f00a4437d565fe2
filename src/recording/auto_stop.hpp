#pragma once
// The decision that a meeting looks over: five minutes without audio activity, one minute past
// the scheduled end, or ten seconds of silence once the meeting application the user talked
// through has been gone for five seconds. Pure state machines, ticked once a second by the
// auto-stop task; no locks, no clock of their own.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/meeting_apps.hpp"

namespace vl::audio {

enum class AutoStopReason { Silence, SilenceAfterScheduledEnd, MeetingAppClosed };

std::string_view auto_stop_reason_json(AutoStopReason reason);  // "silence", ...
std::string_view auto_stop_reason_name(AutoStopReason reason);  // "Silence", ... as logs show it
// The configured limit that triggered, in whole seconds: 300, 60 or 10.
std::uint64_t auto_stop_silence_seconds(AutoStopReason reason);
// The `recording-auto-stopped` payload: {"reason", "silence_seconds"}.
nlohmann::ordered_json auto_stop_payload(AutoStopReason reason);

enum class MeetingAppState { Unknown, Present, Gone };

struct AutoStopTick {
  std::uint64_t now_ms = 0;  // wall clock, ms since the Unix epoch
  std::uint64_t activity_count = 0;
  MeetingAppState meeting_app_state = MeetingAppState::Unknown;
  bool silence_reset = false;       // paused, or auto-stop on silence switched off
  bool past_scheduled_end = false;
};

class AutoStopMonitor {
 public:
  static constexpr std::uint64_t kSilenceLimitMs = 300'000;
  static constexpr std::uint64_t kScheduledEndSilenceLimitMs = 60'000;
  static constexpr std::uint64_t kAppGoneLimitMs = 5'000;
  static constexpr std::uint64_t kAppGoneSilenceLimitMs = 10'000;
  static constexpr std::uint64_t kMaxTickGapMs = 5'000;

  // `activity_count`: the activity counter when the task starts.
  explicit AutoStopMonitor(std::uint64_t activity_count) : last_activity_count_(activity_count) {}

  // One tick; a reason once the meeting looks over. Silence counts only after the counter has
  // changed once; any activity, silence reset or tick gap over 5 s restarts the count.
  std::optional<AutoStopReason> tick(const AutoStopTick& t);

  std::uint64_t silence_ms() const { return silence_ms_; }
  std::uint64_t app_gone_ms() const { return app_gone_ms_; }

 private:
  std::optional<std::uint64_t> last_tick_ms_;
  std::uint64_t last_activity_count_;
  std::uint64_t silence_ms_ = 0;
  std::uint64_t app_gone_ms_ = 0;
  bool activity_seen_ = false;
};

// Learns which meeting application belongs to the recording: one that a fresh list showed using
// the microphone for 30 s of ticks is confirmed; it then counts as present while it records or
// plays audio.
class MeetingAppStopTracker {
 public:
  static constexpr std::uint64_t kConfirmMs = 30'000;

  MeetingAppState update(const std::optional<std::vector<MeetingAppSession>>& apps, std::uint64_t tick_ms);

 private:
  std::map<std::string, std::uint64_t> mic_ms_by_app_;
  std::set<std::string> confirmed_apps_;
};

// The list of the detection's last scan when it is at most 6,000 ms old at `now_ms`; none when
// stale or when no scan has succeeded.
std::optional<std::vector<MeetingAppSession>> recent_meeting_apps(const std::optional<MeetingAppPresence>& presence,
                                                                  std::uint64_t now_ms);

}  // namespace vl::audio
