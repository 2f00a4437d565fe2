#include "audio/devices/meeting_app_detector.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::meeting_apps";
constexpr auto kScanPeriod = std::chrono::seconds(2);

std::uint64_t wall_ms(rt::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string_view name_of(const std::vector<MeetingAppSession>& apps, const std::string& key) {
  auto it = std::find_if(apps.begin(), apps.end(), [&](const MeetingAppSession& a) { return a.app_key == key; });
  return it == apps.end() ? std::string_view(key) : std::string_view(it->app_name);
}

}  // namespace

MeetingAppDetector::MeetingAppDetector(MeetingAppDetectionHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : rt::default_clock()) {}

MeetingAppDetector::~MeetingAppDetector() { shutdown(); }

void MeetingAppDetector::start(shell::App& app) {
  if (started_.exchange(true)) return;
  threads_.start([this, &app](std::stop_token stop) { run(app, std::move(stop)); });
}

std::optional<MeetingAppPresence> MeetingAppDetector::presence() const {
  std::lock_guard lock(presence_mutex_);
  return presence_;
}

void MeetingAppDetector::shutdown() { threads_.stop(); }

std::optional<DetectedMeetingApp> MeetingAppDetector::open_offer() const {
  std::lock_guard lock(offer_mutex_);
  return open_offer_;
}

void MeetingAppDetector::decline_offer(shell::App& app) {
  close_offer(app, [](const DetectedMeetingApp&) { return true; });
}

// Closes the open offer when `ended` says so, and tells the pages.
void MeetingAppDetector::close_offer(shell::App& app, const std::function<bool(const DetectedMeetingApp&)>& ended) {
  std::optional<DetectedMeetingApp> closed;
  {
    std::lock_guard lock(offer_mutex_);
    if (!open_offer_ || !ended(*open_offer_)) return;
    closed = std::exchange(open_offer_, std::nullopt);
  }
  app.emit("meeting-call-offer-closed", nlohmann::json{{"app_key", closed->app_key}});
}

void MeetingAppDetector::run(shell::App& app, std::stop_token stop) {
  rt::CancelToken stopping;
  std::stop_callback on_stop(stop, [&stopping] { stopping.cancel(); });
  // Without a sound server to ask there is nothing to watch.
  const auto detect = hooks_.detect ? hooks_.detect : [] { return std::optional<std::vector<MeetingAppSession>>(); };

  // The probe: without a sound server that answers there is nothing to watch.
  auto apps = detect();
  if (!apps) {
    log::info(kTarget, "Meeting app detection unavailable on this system");
    return;
  }
  if (hooks_.offer_unscheduled_calls) {
    if (auto offer = hooks_.offer_unscheduled_calls()) set_offer_unscheduled_calls(*offer);
    else log::warn(kTarget, "Meeting app detection: could not load preferences: {}", offer.error_text());
  }
  log::info(kTarget, "Meeting app detection started");

  for (auto due = clock_.now();;) {
    if (stopping.is_cancelled()) return;
    if ((apps = detect())) scan(app, *apps);
    // The next scan keeps to the schedule; one that ran late pushes the following ones back.
    due = std::max(due + kScanPeriod, clock_.now());
    if (!clock_.sleep_until(due, &stopping)) return;
  }
}

void MeetingAppDetector::scan(shell::App& app, const std::vector<MeetingAppSession>& apps) {
  const auto now = wall_ms(clock_);
  {
    std::lock_guard lock(presence_mutex_);
    presence_ = MeetingAppPresence{now, apps};
  }
  const bool recording = hooks_.is_recording && hooks_.is_recording();
  const bool dictating = hooks_.dictation_active && hooks_.dictation_active();
  // A recording answers the offer; an application that left the microphone has ended its call.
  close_offer(app, [&](const DetectedMeetingApp& offered) {
    return recording || std::none_of(apps.begin(), apps.end(), [&](const MeetingAppSession& a) {
             return a.app_key == offered.app_key && a.input_active;
           });
  });
  const auto announced_before = tracker_.announced;
  const auto offer = next_meeting_call_offer(tracker_, now, apps, recording, dictating, offers_unscheduled_calls());
  if (offer) {
    log::info(kTarget, "Meeting app detection: {} is using the microphone, offering to record", offer->app_name);
    nlohmann::ordered_json payload = *offer;
    {
      std::lock_guard lock(offer_mutex_);
      open_offer_ = *offer;
    }
    app.emit("meeting-call-detected", nlohmann::json::parse(payload.dump()));
    return;
  }
  if (!dictating) note_held_back(apps, now, recording, announced_before);
}

// Says once per presence why an application using the microphone is not offered, so that a
// missing offer can be told from a missing detection.
void MeetingAppDetector::note_held_back(const std::vector<MeetingAppSession>& apps, std::uint64_t now_ms,
                                        bool recording, const std::set<std::string>& announced_before) {
  std::erase_if(held_back_, [&](const std::string& key) { return !tracker_.first_seen.contains(key); });
  if (recording) {
    for (const auto& key : tracker_.announced)
      if (!announced_before.contains(key))
        log::info(kTarget, "Meeting app detection: {} is using the microphone during a recording, not offering",
                  name_of(apps, key));
    return;
  }
  if (offers_unscheduled_calls()) return;
  // What would be offered were offers switched on, worked out on a copy of the tracker.
  MeetingCallTracker probe = tracker_;
  while (auto would = next_meeting_call_offer(probe, now_ms, apps, false, false, true)) {
    if (held_back_.insert(would->app_key).second)
      log::info(kTarget, "Meeting app detection: {} is using the microphone, unscheduled calls are not offered",
                would->app_name);
  }
}

}  // namespace vl::audio
