#pragma once
// Recognises meeting applications and browsers among the processes with active audio streams and
// decides when one of them is offered as a call to record (MeetingAppDetector runs the scans).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// One successful scan: when it ran (ms since the epoch) and what it found.
struct MeetingAppPresence {
  std::uint64_t scanned_at_ms = 0;
  std::vector<MeetingAppSession> apps;
};

// The row for a process image path or bundle identifier, or none.
std::optional<MeetingAppRow> lookup_meeting_app(std::string_view name);

// Recognised applications in scan order, several processes of one application merged; the
// own process and anything whose path mentions this application are skipped.
std::vector<MeetingAppSession> match_meeting_apps(const std::vector<AudioSessionProcess>& processes,
                                                  std::uint32_t own_process_id);

// The processes holding running (not corked) streams, as `scan` finds them (the program's is
// PulseLibrary::scan_audio_sessions()), matched against the table; none when `scan` finds none.
using AudioSessionScan = std::function<std::optional<std::vector<AudioSessionProcess>>()>;
std::optional<std::vector<MeetingAppSession>> detect_meeting_apps(const AudioSessionScan& scan);

// At most one application to offer for this scan; updates the tracker.
std::optional<DetectedMeetingApp> next_meeting_call_offer(MeetingCallTracker& tracker, std::uint64_t now_ms,
                                                          const std::vector<MeetingAppSession>& apps,
                                                          bool recording_active, bool dictation_active,
                                                          bool offering_enabled);

}  // namespace vl::audio
