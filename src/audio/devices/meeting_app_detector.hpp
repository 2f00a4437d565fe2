#pragma once
// The meeting-application detection of one running program: scans the sound server's streams
// every 2 s on a thread of its own, keeps the last list for the automatic stop and offers to
// record a call ("meeting-call-detected") when nothing records or dictates and unscheduled calls
// are wanted. The offer is kept for pages that open later until it is declined, a recording
// starts or the application stops using the microphone; then "meeting-call-offer-closed" tells
// the open pages. The composition root makes one, connects it, registers it with the App and starts
// it from the set-up step; shutdown() (also run by the destructor) stops and joins its thread.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/devices/meeting_apps.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

// What the detection reads of the rest of the application; unset parts read as "no recording",
// "no dictation" and "keep the current offering switch".
struct MeetingAppDetectionHooks {
  std::function<bool()> is_recording;
  std::function<bool()> dictation_active;
  std::function<Result<bool>()> offer_unscheduled_calls;  // from the stored recording preferences
  std::function<std::optional<std::vector<MeetingAppSession>>()> detect;  // none: no sound server
  rt::Clock* clock = nullptr;                                              // default_clock()
};

class MeetingAppDetector {
 public:
  explicit MeetingAppDetector(MeetingAppDetectionHooks hooks = {});
  ~MeetingAppDetector();
  MeetingAppDetector(const MeetingAppDetector&) = delete;
  MeetingAppDetector& operator=(const MeetingAppDetector&) = delete;

  // Starts the scan thread and returns at once. The thread probes once (and ends when the sound
  // server does not answer), reads the stored offering switch, then scans at once and every 2 s,
  // emitting offers on `app`, which must outlive shutdown(). Later calls do nothing.
  void start(shell::App& app);

  // The last successful scan; none until one succeeds. Safe from any thread.
  std::optional<MeetingAppPresence> presence() const;

  // Whether unscheduled calls are offered: true until the stored preferences or a save of them
  // say otherwise. Safe from any thread.
  bool offers_unscheduled_calls() const { return offer_unscheduled_calls_.load(); }
  void set_offer_unscheduled_calls(bool offer) { offer_unscheduled_calls_.store(offer); }

  // The call offered last, while it is still open. Safe from any thread.
  std::optional<DetectedMeetingApp> open_offer() const;
  // The person declined the open offer: it is closed on every page. Safe from any thread.
  void decline_offer(shell::App& app);

  const MeetingAppDetectionHooks& hooks() const { return hooks_; }

  // Stops the scan thread and joins it; a later start() does nothing. Not from the scan thread.
  void shutdown();

 private:
  void run(shell::App& app, std::stop_token stop);
  void scan(shell::App& app, const std::vector<MeetingAppSession>& apps);
  void close_offer(shell::App& app, const std::function<bool(const DetectedMeetingApp&)>& ended);
  void note_held_back(const std::vector<MeetingAppSession>& apps, std::uint64_t now_ms, bool recording,
                      const std::set<std::string>& announced_before);

  const MeetingAppDetectionHooks hooks_;
  rt::Clock& clock_;
  mutable std::mutex presence_mutex_;
  std::optional<MeetingAppPresence> presence_;
  std::atomic<bool> offer_unscheduled_calls_{true};
  mutable std::mutex offer_mutex_;
  std::optional<DetectedMeetingApp> open_offer_;
  std::atomic<bool> started_{false};
  // Touched by the scan thread only.
  MeetingCallTracker tracker_;
  std::set<std::string> held_back_;  // logged once as not offered while offers are switched off
  rt::ThreadGroup threads_;
};

}  // namespace vl::audio
