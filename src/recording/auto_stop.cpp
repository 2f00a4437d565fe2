/*
 * Turns periodic readings into a decision that a meeting is over, and maps each reason to its
 * names, limit and event payload. recent_meeting_apps discards an outdated scan,
 * MeetingAppStopTracker reduces the list to a presence state, and AutoStopMonitor::tick combines
 * that state with the activity counter. The monitor and the tracker carry their counts from tick
 * to tick, so a recording needs its own pair, ticked in time order.
 */
#include "recording/auto_stop.hpp"

#include <nlohmann/json.hpp>

namespace vl::audio {

std::string_view auto_stop_reason_json(AutoStopReason reason) {
  switch (reason) {
    case AutoStopReason::Silence: return "silence";
    case AutoStopReason::SilenceAfterScheduledEnd: return "silence_after_scheduled_end";
    case AutoStopReason::MeetingAppClosed: break;
  }
  return "meeting_app_closed";
}

std::string_view auto_stop_reason_name(AutoStopReason reason) {
  switch (reason) {
    case AutoStopReason::Silence: return "Silence";
    case AutoStopReason::SilenceAfterScheduledEnd: return "SilenceAfterScheduledEnd";
    case AutoStopReason::MeetingAppClosed: break;
  }
  return "MeetingAppClosed";
}

std::uint64_t auto_stop_silence_seconds(AutoStopReason reason) {
  switch (reason) {
    case AutoStopReason::Silence: return AutoStopMonitor::kSilenceLimitMs / 1000;
    case AutoStopReason::SilenceAfterScheduledEnd: return AutoStopMonitor::kScheduledEndSilenceLimitMs / 1000;
    case AutoStopReason::MeetingAppClosed: break;
  }
  return AutoStopMonitor::kAppGoneSilenceLimitMs / 1000;
}

nlohmann::ordered_json auto_stop_payload(AutoStopReason reason) {
  nlohmann::ordered_json j;
  j["reason"] = std::string(auto_stop_reason_json(reason));
  j["silence_seconds"] = auto_stop_silence_seconds(reason);
  return j;
}

std::optional<AutoStopReason> AutoStopMonitor::tick(const AutoStopTick& t) {
  const bool first = !last_tick_ms_;
  std::uint64_t elapsed = 0;
  // A wall clock set back gives 0 elapsed rather than an unsigned wraparound.
  if (!first) elapsed = t.now_ms >= *last_tick_ms_ ? t.now_ms - *last_tick_ms_ : 0;
  last_tick_ms_ = t.now_ms;

  // Updated before the early returns below, so activity does not restart the time the application
  // has been gone.
  if (!first && t.meeting_app_state == MeetingAppState::Gone && elapsed <= kMaxTickGapMs)
    app_gone_ms_ += elapsed;
  else
    app_gone_ms_ = 0;

  if (t.activity_count != last_activity_count_) {
    last_activity_count_ = t.activity_count;
    activity_seen_ = true;
    silence_ms_ = 0;
    return std::nullopt;
  }
  if (t.silence_reset) {
    silence_ms_ = 0;
    return std::nullopt;
  }
  if (first) return std::nullopt;
  if (elapsed > kMaxTickGapMs) {
    silence_ms_ = 0;
    return std::nullopt;
  }
  silence_ms_ += elapsed;
  if (!activity_seen_) return std::nullopt;
  if (app_gone_ms_ >= kAppGoneLimitMs && silence_ms_ >= kAppGoneSilenceLimitMs) return AutoStopReason::MeetingAppClosed;
  // The shorter limit applies to silence already collected: if the end passes after 200 s of
  // silence, that tick reports a stop at once.
  if (t.past_scheduled_end) {
    if (silence_ms_ >= kScheduledEndSilenceLimitMs) return AutoStopReason::SilenceAfterScheduledEnd;
    return std::nullopt;
  }
  if (silence_ms_ >= kSilenceLimitMs) return AutoStopReason::Silence;
  return std::nullopt;
}

MeetingAppState MeetingAppStopTracker::update(const std::optional<std::vector<MeetingAppSession>>& apps,
                                              std::uint64_t tick_ms) {
  if (apps) {
    for (const auto& app : *apps) {
      if (!app.input_active) continue;
      // Time adds up over separate stretches and is not reset: with 1,000 ms ticks, the 30th
      // active one confirms the application.
      if ((mic_ms_by_app_[app.app_key] += tick_ms) >= kConfirmMs) confirmed_apps_.insert(app.app_key);
    }
  }
  // Without a fresh list the answer is Unknown, not Gone, which makes the monitor zero its gone
  // time.
  if (!apps || confirmed_apps_.empty()) return MeetingAppState::Unknown;
  for (const auto& app : *apps) {
    if (confirmed_apps_.contains(app.app_key) && (app.input_active || app.output_active)) return MeetingAppState::Present;
  }
  return MeetingAppState::Gone;
}

std::optional<std::vector<MeetingAppSession>> recent_meeting_apps(const std::optional<MeetingAppPresence>& presence,
                                                                  std::uint64_t now_ms) {
  if (!presence) return std::nullopt;
  // A scan stamped later than now counts as age 0, hence fresh.
  const std::uint64_t age = now_ms >= presence->scanned_at_ms ? now_ms - presence->scanned_at_ms : 0;
  if (age > 6'000) return std::nullopt;
  return presence->apps;
}

}  // namespace vl::audio
