#pragma once
// Recognises meeting applications and browsers among the processes with active audio streams,
// publishes them for the automatic stop, and offers to record a call once one of them has used
// the microphone for a few seconds while nothing records or dictates.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

struct AudioSessionProcess {
  std::string image_path;  // the process's executable; empty when it could not be read
  std::uint32_t process_id = 0;
  bool input_active = false;   // records from a microphone
  bool output_active = false;  // plays into an output device
};

struct MeetingAppRow {
  std::string_view match;
  std::string_view app_key;
  std::string_view app_name;
  bool browser = false;
};

struct MeetingAppSession {
  std::string app_key;
  std::string app_name;
  bool browser = false;
  bool input_active = false;
  bool output_active = false;
};

// Payload of "meeting-call-detected": {"app_key", "app_name", "browser"}.
struct DetectedMeetingApp {
  std::string app_key;
  std::string app_name;
  bool browser = false;
  bool operator==(const DetectedMeetingApp&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DetectedMeetingApp& app);

struct MeetingCallTracker {
  std::map<std::string, std::uint64_t> first_seen;     // app_key -> ms since the epoch
  std::map<std::string, std::uint64_t> missing_since;  // app_key -> ms since the epoch
  std::set<std::string> announced;
};

struct MeetingAppPresence {
  std::uint64_t scanned_at_ms = 0;
  std::vector<MeetingAppSession> apps;
};

// The last successful scan; empty until one succeeds. The automatic stop copies it out.
struct MeetingAppPresenceSlot {
  std::mutex mutex;
  std::optional<MeetingAppPresence> value;
};
extern MeetingAppPresenceSlot MEETING_APP_PRESENCE;

// Whether calls that were not scheduled are offered; rewritten by every save of the recording
// preferences.
extern std::atomic<bool> OFFER_UNSCHEDULED_CALLS;

// The row for a process image path or bundle identifier, or none.
std::optional<MeetingAppRow> lookup_meeting_app(std::string_view name);

// Recognised applications in scan order, several processes of one application merged; the
// own process and anything whose path mentions this application are skipped.
std::vector<MeetingAppSession> match_meeting_apps(const std::vector<AudioSessionProcess>& processes,
                                                  std::uint32_t own_process_id);

// The processes holding running (not corked) streams: recording streams first, then playback.
// None when the sound server cannot be asked.
std::optional<std::vector<AudioSessionProcess>> scan_audio_sessions();
std::optional<std::vector<MeetingAppSession>> detect_meeting_apps();

// At most one application to offer for this scan; updates the tracker.
std::optional<DetectedMeetingApp> next_meeting_call_offer(MeetingCallTracker& tracker, std::uint64_t now_ms,
                                                          const std::vector<MeetingAppSession>& apps,
                                                          bool recording_active, bool dictation_active,
                                                          bool offering_enabled);

// What the detection reads of the rest of the application; unset parts read as "no recording",
// "no dictation" and "keep the current offering flag".
struct MeetingAppDetectionHooks {
  std::function<bool()> is_recording;
  std::function<bool()> dictation_active;
  std::function<Result<bool>()> offer_unscheduled_calls;  // from the stored recording preferences
  std::function<std::optional<std::vector<MeetingAppSession>>()> detect;  // detect_meeting_apps
  rt::CancelToken stop;  // ends the detection
  rt::Clock* clock = nullptr;
};

// Probes once, then scans every 2 s (first scan at once) as a chain of jobs on the blocking pool:
// each job scans, waits for the next tick and posts the next job, so the pool's shutdown ends
// the chain within one period. Returns at once.
void run_meeting_app_detection(shell::App& app, MeetingAppDetectionHooks hooks = {});

}  // namespace vl::audio
