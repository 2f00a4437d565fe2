/*
 * Watches one recording in a loop and stops it when the monitor gives a reason; also parses and
 * stores the scheduled end. run_auto_stop reads its inputs through AutoStopSources, feeds them to
 * the tracker and then the monitor, and on a reason emits the event before it calls the stop. The
 * scheduled end set by the command is shared state that the loop loads again at each tick, so a
 * change takes effect during a recording.
 */
#include "recording/auto_stop_watcher.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "audio/devices/meeting_app_detector.hpp"
#include "recording/auto_stop.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_state.hpp"
#include "recording/tray_stop.hpp"
#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "support/debug_quoted.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::auto_stop";
constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr std::uint64_t kTickStepMs = 1000;

std::uint64_t wall_ms(const rt::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // Times before the epoch become 0, since the cast to unsigned would turn them into huge values.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A small cursor over the text that reports failures with the parser's reasons.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Neither peek nor skip checks bounds, so callers test at_end first.
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  Result<int> digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end()) return fail("premature end of input");
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Status expect(char wanted) {
    if (at_end()) return fail("premature end of input");
    if (text_[pos_] != wanted) return fail("input contains invalid characters");
    ++pos_;
    return ok();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  Reader r(text);
  auto year = r.digits(4);
  if (!year) return year.error();
  VL_TRY(r.expect('-'));
  auto month = r.digits(2);
  if (!month) return month.error();
  VL_TRY(r.expect('-'));
  auto day = r.digits(2);
  if (!day) return day.error();
  if (r.at_end()) return fail("premature end of input");
  if (const char sep = r.peek(); sep == 'T' || sep == 't' || sep == ' ') r.skip();
  else return fail("input contains invalid characters");
  auto hour = r.digits(2);
  if (!hour) return hour.error();
  VL_TRY(r.expect(':'));
  auto minute = r.digits(2);
  if (!minute) return minute.error();
  VL_TRY(r.expect(':'));
  auto second = r.digits(2);
  if (!second) return second.error();

  int millis = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int seen = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the third are read but cut off, not rounded: .1239 gives 123.
      if (seen < 3) millis = millis * 10 + (r.peek() - '0');
      ++seen;
      r.skip();
    }
    if (seen == 0) return fail(r.at_end() ? "premature end of input" : "input contains invalid characters");
    // Scales short fractions to milliseconds: .5 goes from 5 to 50 to 500.
    for (; seen < 3; ++seen) millis *= 10;
  }

  if (r.at_end()) return fail("premature end of input");
  std::int64_t offset_minutes = 0;
  const char sign = r.peek();
  if (sign == 'Z' || sign == 'z') {
    r.skip();
  } else if (sign == '+' || sign == '-') {
    r.skip();
    auto oh = r.digits(2);
    if (!oh) return oh.error();
    VL_TRY(r.expect(':'));
    auto om = r.digits(2);
    if (!om) return om.error();
    if (*oh >= 24 || *om >= 60) return fail("input is out of range");
    // The sign covers hours and minutes together: -01:30 is -90.
    offset_minutes = (*oh * 60 + *om) * (sign == '-' ? -1 : 1);
  } else {
    return fail("input contains invalid characters");
  }
  if (!r.at_end()) return fail("trailing input");

  // A second of 60 is a leap second; it lands on the next second's millisecond.
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Date and time ranges are checked after the whole text has been read, so a syntax error or
  // trailing input is reported first. date.ok() also refuses a day that the month lacks.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return fail("input is out of range");

  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time minus the offset gives UTC: 10:00 at +02:00 becomes 08:00.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

AutoStopSources default_auto_stop_sources(RecordingService& service, const MeetingAppDetector& detector) {
  AutoStopSources s;
  s.activity_count = [&service] {
    auto held = service.manager.lock();
    return held ? held->activity_count() : std::uint64_t{0};
  };
  s.meeting_apps = [&detector](std::uint64_t now_ms) { return recent_meeting_apps(detector.presence(), now_ms); };
  s.is_recording = [&service] { return service.is_recording.load(); };
  s.is_paused = [&service] {
    auto held = service.manager.lock();
    return held && held->state()->is_paused();
  };
  // The start publishes the manager before it starts the watcher; the stop takes it out first.
  s.stop_under_way = [&service] { return !service.manager.lock(); };
  s.stop = [](shell::App& app) { return stop_recording_from_tray(app, "Auto-stop"); };
  s.state = &service.auto_stop;
  s.clock = &rt::default_clock();
  return s;
}

void run_auto_stop(shell::App& app, std::uint64_t generation, std::stop_token stop) {
  auto service = find_recording_service(app);
  auto detector = app.try_state<MeetingAppDetector>();
  if (!service || !detector) return;
  run_auto_stop(app, generation, default_auto_stop_sources(*service, *detector), std::move(stop));
}

void run_auto_stop(shell::App& app, std::uint64_t generation, const AutoStopSources& sources, std::stop_token stop) {
  rt::Clock& clock = sources.clock ? *sources.clock : rt::default_clock();
  const AutoStopState& state = *sources.state;
  // Takes the current count as the baseline, so activity from before the watcher started does not
  // count as a change.
  AutoStopMonitor monitor(sources.activity_count());
  MeetingAppStopTracker tracker;
  rt::CancelToken stopping;
  // Declared after stopping, so it is destroyed first and the callback cannot touch a dead token.
  // If the stop was requested earlier, the callback runs right here.
  std::stop_callback on_stop(stop, [&stopping] { stopping.cancel(); });

  auto next_tick = clock.now();
  for (;;) {
    if (!clock.sleep_until(next_tick, &stopping)) return;
    // After a late tick the next one is a full period away: missed ticks are not made up.
    next_tick += kTickPeriod;
    // A tick due at 10.0 s that runs at 10.3 s keeps the next one at 11.0 s; if it runs at 11.2 s,
    // the next moves to 12.2 s.
    if (const auto now = clock.now(); next_tick <= now) next_tick = now + kTickPeriod;

    // Checked after each sleep and before the tick's readings, so the watcher of an older
    // recording does not stop the newer one.
    if (state.generation.load() != generation) return;
    if (!sources.is_recording()) return;
    if (sources.stop_under_way()) return;

    AutoStopTick tick;
    tick.now_ms = wall_ms(clock);
    const std::int64_t scheduled_end = state.scheduled_end.load();
    tick.activity_count = sources.activity_count();
    tick.silence_reset = sources.is_paused() || !state.on_silence.load();
    // 0 means no scheduled end. The test for a positive value also keeps the cast from turning a
    // negative time into a huge one.
    tick.past_scheduled_end = scheduled_end > 0 && tick.now_ms >= static_cast<std::uint64_t>(scheduled_end);
    // Adds a fixed 1,000 ms however late the tick is, so confirming an application goes by ticks,
    // not by elapsed time.
    tick.meeting_app_state = tracker.update(sources.meeting_apps(tick.now_ms), kTickStepMs);

    const auto reason = monitor.tick(tick);
    if (!reason) continue;

    log::info(kTarget, "Auto-stop: meeting looks over ({}), stopping recording", auto_stop_reason_name(*reason));
    // The event goes out before the stop is tried, so it is emitted even when the stop then fails.
    app.emit("recording-auto-stopped", nlohmann::json(auto_stop_payload(*reason)));
    if (auto stopped = sources.stop(app); !stopped)
      log::warn(kTarget, "Auto-stop: stop failed: {}", stopped.error_text());
    // Ends after a failed stop as well: this watcher makes no second attempt.
    return;
  }
}

CommandResult auto_stop_set_scheduled_end(CommandContext& context) {
  auto end_time = context.optional_arg<std::string>("endTime");
  if (!end_time) return end_time.error();
  std::int64_t stored = 0;
  // A missing end time leaves 0, which clears an earlier one. A text that fails to parse returns
  // before the store, so the earlier value stays.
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
