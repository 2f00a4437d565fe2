/*
 * Keeps the tray menu in step with the recorder, the model readiness and the calendar, and carries
 * out clicks on it. A full update gathers the answers on the calling thread, caches the meeting
 * part and posts the finished menu to the main thread, where the icon is changed. One background
 * thread runs the delayed updates and periodically checks whether the meeting lines have changed.
 * Clicks arrive on the main thread and hand longer work to the task runtime. Separate mutexes
 * guard the cached meetings, the icon pointer and the loop's state, and the slow connection calls
 * are made with none of them held.
 */
#include "tray/tray_service.hpp"

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::tray {
namespace {

constexpr const char* kTarget = "app_lib::tray";

// The tick of system_clock differs between standard libraries, so it is cast to the nanoseconds
// Instant is defined with.
Instant utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Does nothing without a main window and ignores the script's result. Call it on the main thread,
// as the menu handler does directly and toggle_recording does through post_to_main.
void eval_in_main(shell::App& app, std::string_view script) {
  if (auto window = app.window("main")) (void)window->eval(script);
}

}  // namespace

TrayService::TrayService(TrayConnections connections, LocalZone zone, TrayTimings timings)
    : connections_(std::move(connections)), zone_(std::move(zone)), timings_(timings) {}

TrayService::~TrayService() { shutdown(); }

// Can be called again: the exchanges leave nothing to unlisten and a joined thread is no longer
// joinable. It must not run on the refresh thread, which cannot join itself.
void TrayService::shutdown() {
  shell::App* app = nullptr;
  shell::App::ListenerId listener = 0;
  {
    std::lock_guard lock(loop_mutex_);
    app = std::exchange(listening_app_, nullptr);
    listener = std::exchange(appointments_listener_, 0);
  }
  // Called with the lock released, because the listener's callback takes the same mutex in
  // schedule_tray_menu_update.
  if (app && listener) app->unlisten(listener);
  if (loop_.joinable()) {
    loop_.request_stop();
    wake_.notify_all();
    // Joining under loop_mutex_ would deadlock, since the loop needs that mutex to leave its wait.
    // An update already running is finished first.
    loop_.join();
  }
}

void TrayService::spawn(std::function<void()> task) {
  // The runtime gets a copy, so the task is still intact for the fallback when the runtime refuses
  // it. The fallback blocks the caller until the action is done, which for a click means the main
  // thread.
  if (connections_.spawn && connections_.spawn(task)) return;
  log::warn(kTarget, "Tray: no task runtime; running the action here");
  task();
}

NextMeetingMenu TrayService::current_next_meeting_menu() const {
  std::lock_guard lock(cache_mutex_);
  // Before the first full update the cache is unset and callers get a menu part without meetings.
  return cache_.value_or(NextMeetingMenu{});
}

bool TrayService::has_icon() const {
  std::lock_guard lock(icon_mutex_);
  return icon_ != nullptr;
}

NextMeetingMenu TrayService::compute_meetings() const {
  return compute_next_meeting_menu(connections_.calendar.get(), utc_now(), zone_);
}

// Yields only the three settled states; a missing connection reads as false. A full update
// therefore replaces a transitional line such as "Pausing..." with whatever the recorder reports
// at that moment.
TrayRecordingState TrayService::get_current_recording_state() const {
  const bool active = connections_.recording_active && connections_.recording_active();
  log::info(kTarget, "Tray: get_current_recording_state - is_recording: {}", active);
  if (!active) {
    log::info(kTarget, "Tray: Recording state is Stopped");
    return TrayRecordingState::stopped;
  }
  const bool paused = connections_.recording_paused && connections_.recording_paused();
  log::info(kTarget, "Tray: is_paused: {}", paused);
  if (paused) {
    log::info(kTarget, "Tray: Recording state is Paused");
    return TrayRecordingState::paused;
  }
  log::info(kTarget, "Tray: Recording state is Recording");
  return TrayRecordingState::recording;
}

// The menu is dropped if there is no icon yet. The posted task owns a reference to the icon, so
// the icon stays alive until the task has run even if icon_ is replaced meanwhile. The flag only
// chooses the log wording.
void TrayService::install_menu(shell::App& app, shell::MenuModel menu, bool intermediate) {
  std::shared_ptr<shell::TrayIcon> icon;
  {
    std::lock_guard lock(icon_mutex_);
    icon = icon_;
  }
  if (!icon) {
    log::warn(kTarget, "Tray: Could not find tray with id 'main-tray'");
    return;
  }
  app.post_to_main([icon, menu = std::move(menu), intermediate] {
    auto set = icon->set_menu(menu);
    const std::string outcome = set ? std::string("Ok(())") : "Err(" + set.error_text() + ")";
    if (intermediate) log::info(kTarget, "Tray: Intermediate state menu update result: {}", outcome);
    else log::info(kTarget, "Tray: Menu update result: {}", outcome);
  });
}

void TrayService::update_tray_menu(shell::App& app) {
  log::info(kTarget, "Tray: update_tray_menu_async called");
  const TrayRecordingState state = get_current_recording_state();
  log::info(kTarget, "Tray: Current recording state: {}", tray_recording_state_fmt(state));

  bool can_record = true;
  auto completed = connections_.onboarding_completed ? connections_.onboarding_completed()
                                                     : Result<bool>(fail("no onboarding status in this build"));
  // The two failures fall on opposite sides: an unknown onboarding status allows recording, an
  // unknown model status forbids it. Finished onboarding skips the model check, so only an
  // unfinished one can lead to the download line.
  if (!completed) {
    log::warn(kTarget, "Tray: Failed to load onboarding status: {}, assuming complete", completed.error_text());
  } else if (!*completed) {
    auto models = connections_.parakeet_has_available_models ? connections_.parakeet_has_available_models()
                                                             : Result<bool>(fail("no Parakeet engine in this build"));
    if (!models) {
      log::warn(kTarget, "Tray: Failed to check Parakeet models: {}, assuming not ready", models.error_text());
      can_record = false;
    } else {
      can_record = *models;
    }
  }
  log::info(kTarget, "Tray: can_record: {}", can_record);

  NextMeetingMenu meetings = compute_meetings();
  {
    std::lock_guard lock(cache_mutex_);
    // Stored apart from the installed menu because join_meeting acts on it, transitional menus
    // reuse it and refresh_tick compares against it.
    cache_ = meetings;
  }
  install_menu(app, build_tray_menu(state, can_record, meetings), false);
}

// Asks neither the recorder nor the calendar, so it is quick enough for a click. The line stays
// until another menu is installed.
void TrayService::set_tray_intermediate_state(shell::App& app, TrayRecordingState state) {
  log::info(kTarget, "Tray: Setting intermediate state: {}", tray_recording_state_fmt(state));
  install_menu(app, build_tray_menu(state, true, current_next_meeting_menu()), true);
}

void TrayService::schedule_tray_menu_update(shell::App& app) {
  std::lock_guard lock(loop_mutex_);
  // Each entry is the current time plus the same delay, added under the lock, so the queue stays
  // sorted and its front is the earliest. Requests are not merged: three calls lead to three
  // updates.
  due_updates_.push_back(std::chrono::steady_clock::now() + timings_.update_delay);
  // The first call starts the thread, and the app given then serves the later updates too, so it
  // must outlive the loop.
  if (!loop_.joinable()) loop_ = std::jthread([this, &app](std::stop_token stop) { refresh_loop(stop, app); });
  wake_.notify_all();
}

void TrayService::refresh_loop(std::stop_token stop, shell::App& app) {
  using clock = std::chrono::steady_clock;
  auto next_tick = clock::now() + timings_.refresh_period;
  std::unique_lock lock(loop_mutex_);
  while (!stop.stop_requested()) {
    auto wake_at = next_tick;
    if (!due_updates_.empty() && due_updates_.front() < wake_at) wake_at = due_updates_.front();
    // An update scheduled while waiting wakes the loop too, which then waits for it instead.
    wake_.wait_until(lock, stop, wake_at, [&] {
      // Say the loop waits for a tick at 30 s and at 5 s an update due at 5.1 s is queued. 5.1 is
      // below 30, so the wait ends; neither branch below applies yet, and the next pass waits
      // until 5.1 s.
      return !due_updates_.empty() && (due_updates_.front() <= clock::now() || due_updates_.front() < wake_at);
    });
    // A stop also ends the wait; updates still queued are then dropped.
    if (stop.stop_requested()) return;
    const auto now = clock::now();
    if (!due_updates_.empty() && due_updates_.front() <= now) {
      // Removed before unlocking, so requests queued during the update keep their own entries.
      // Holding the lock through the update would block every caller of schedule_tray_menu_update
      // until the connections had answered.
      due_updates_.pop_front();
      lock.unlock();
      update_tray_menu(app);
      lock.lock();
    } else if (now >= next_tick) {
      // Counted from the planned tick, not from now, so the period does not drift. After a stall,
      // missed ticks are made up: with a 30 s period, a tick planned for 30 s but reached at 95 s
      // is followed at once by those for 60 and 90 s.
      next_tick += timings_.refresh_period;
      // The meeting lines follow the clock only once the icon and its listeners exist.
      if (!listeners_installed_) continue;
      lock.unlock();
      refresh_tick(app);
      lock.lock();
    }
  }
}

void TrayService::refresh_tick(shell::App& app) {
  NextMeetingMenu fresh = compute_meetings();
  bool changed = false;
  {
    std::lock_guard lock(cache_mutex_);
    // An unset cache counts as changed. The fresh result is not stored here, as update_tray_menu
    // computes and caches its own.
    changed = !cache_ || !(*cache_ == fresh);
  }
  if (changed) update_tray_menu(app);
}

Status TrayService::create_system_tray(shell::App& app, const TrayIconFactory& factory) {
  if (!factory) return fail("No display: running without a tray");
  auto folder = paths::runtime_dir();
  if (!folder) return folder.error();
  const auto pixels = config::default_window_icon();
  shell::TrayIconOptions options{"vantiro-log", std::string(kTooltip), pixels, config::kIconSide, *folder / "icons"};
  auto created = factory(options, [this, &app](const std::string& id) { handle_tray_menu_event(app, id); });
  if (!created) return created.error();
  std::shared_ptr<shell::TrayIcon> icon = *created;
  // Gives the icon a menu without waiting for any connection; the update scheduled below replaces
  // these assumed values with real ones.
  VL_TRY(icon->set_menu(build_tray_menu(TrayRecordingState::stopped, true, current_next_meeting_menu())));
  if (auto visible = icon->set_visible(true); !visible)
    log::warn(kTarget, "Tray: could not set the icon visible: {}", visible.error_text());
  {
    // The icon has to be published before the update is scheduled, because install_menu discards a
    // menu when it finds no icon.
    std::lock_guard lock(icon_mutex_);
    icon_ = std::move(icon);
  }
  schedule_tray_menu_update(app);

  // Taken only now, since schedule_tray_menu_update locks the same non-recursive mutex. A repeated
  // call replaces the icon but keeps the one listener.
  std::lock_guard lock(loop_mutex_);
  if (!listeners_installed_) {
    listeners_installed_ = true;
    listening_app_ = &app;
    appointments_listener_ =
        app.listen("vantiro-appointments-updated", [this, &app](const nlohmann::json&) { schedule_tray_menu_update(app); });
  }
  return ok();
}

void TrayService::show_main_window(shell::App& app) {
  if (connections_.show_main_window) connections_.show_main_window(app);
}

void TrayService::stop_recording(shell::App& app, std::string_view source) {
  if (!connections_.stop_recording) return log::warn(kTarget, "{}: stopping is not available in this build", source);
  if (auto stopped = connections_.stop_recording(app, source); !stopped)
    log::warn(kTarget, "{}: the recording was not stopped: {}", source, stopped.error_text());
}

void TrayService::toggle_recording(shell::App& app) {
  // Asks the recorder again instead of relying on the clicked label: if a recording has started
  // since the menu was built, the click stops it.
  if (connections_.recording_active && connections_.recording_active()) {
    stop_recording(app, "Tray toggle");
    return;
  }
  set_tray_intermediate_state(app, TrayRecordingState::starting);
  log::info(kTarget, "Emitting start recording event from tray");
  // The home page starts the recording when it loads with this entry set.
  app.post_to_main([&app] {
    // Session storage survives a navigation within the same window, which is how the flag reaches
    // the page loaded by the next script.
    eval_in_main(app, "sessionStorage.setItem('autoStartRecording', 'true')");
    eval_in_main(app, "window.location.assign('/')");
  });
}

// Works from the cached meetings, so the click does not wait for the calendar. The link is copied
// into its task because the local menu is gone once this returns, and a link that fails to open
// does not keep the notes from starting.
void TrayService::join_meeting(shell::App& app) {
  const NextMeetingMenu meetings = current_next_meeting_menu();
  if (!meetings.next) return show_main_window(app);
  const NextMeetingEntry& next = *meetings.next;
  if (next.meeting_link) {
    spawn([this, link = *next.meeting_link] {
      auto opened = connections_.open_external_url ? connections_.open_external_url(link)
                                                   : Status(fail("no link opener in this build"));
      if (!opened) log::warn(kTarget, "Tray: could not open the meeting link: {}", opened.error_text());
    });
  }
  log::info(kTarget, "Tray: taking notes for \"{}\"", next.payload.title);
  app.emit_to("main", "vantiro-start-notes", to_json(next.payload));
  show_main_window(app);
}

// The tasks started here refer to the app, and some to this service, so both must outlive them.
void TrayService::handle_tray_menu_event(shell::App& app, const std::string& id) {
  // The action is copied into the task, but the name is only a pointer and has to be a string
  // literal, as it is in both calls.
  auto run = [this, &app](const std::function<Status(shell::App&)>& action, const char* name) {
    if (!action) return log::warn(kTarget, "Tray: {} is not available in this build", name);
    spawn([&app, action, name] {
      if (auto done = action(app); !done) log::warn(kTarget, "Tray: {} failed: {}", name, done.error_text());
    });
  };
  if (id == item::join_meeting) {
    join_meeting(app);
  } else if (id == item::dictate) {
    run(connections_.dictation_toggle, "dictation");
  } else if (id == item::paste_last_dictation) {
    run(connections_.paste_last_dictation, "pasting the last dictation");
  } else if (id == item::toggle_recording) {
    show_main_window(app);
    spawn([this, &app] { toggle_recording(app); });
  } else if (id == item::pause_recording || id == item::resume_recording) {
    const bool pause = id == item::pause_recording;
    // Set before the task starts, so the clicked item gives way to a disabled line while the
    // change is under way.
    set_tray_intermediate_state(app, pause ? TrayRecordingState::pausing : TrayRecordingState::resuming);
    spawn([this, &app, pause] {
      const auto& action = pause ? connections_.pause_recording : connections_.resume_recording;
      Status done = action ? action(app) : Status(fail("Recording is not available in this build"));
      if (done) {
        if (pause) log::info(kTarget, "Recording paused from tray");
        else log::info(kTarget, "Recording resumed from tray");
        return;
      }
      if (pause) log::error(kTarget, "Failed to pause recording from tray: {}", done.error_text());
      else log::error(kTarget, "Failed to resume recording from tray: {}", done.error_text());
      // Takes back the transitional line after a failure: if pausing failed and the recording
      // still runs, "Pause Recording" returns.
      update_tray_menu(app);
    });
  } else if (id == item::stop_recording) {
    show_main_window(app);
    spawn([this, &app] { stop_recording(app, "Tray"); });
  } else if (id == item::open_window) {
    show_main_window(app);
  } else if (id == item::settings) {
    show_main_window(app);
    eval_in_main(app, "window.location.assign('/settings')");
  } else if (id == item::check_updates) {
    show_main_window(app);
    eval_in_main(app, "window.dispatchEvent(new CustomEvent('check-updates-from-tray'))");
  } else if (id == item::quit) {
    app.request_exit(0);
  }
}

// Without an icon the change is skipped and not remembered, so an icon created later starts with
// the plain tooltip.
void TrayService::set_tray_dictation_tooltip(shell::App& app, bool listening) {
  std::shared_ptr<shell::TrayIcon> icon;
  {
    std::lock_guard lock(icon_mutex_);
    icon = icon_;
  }
  if (!icon) return;
  app.post_to_main([icon, listening] {
    (void)icon->set_title("");
    if (auto set = icon->set_tooltip(listening ? kListeningTooltip : kTooltip); !set)
      log::warn(kTarget, "Tray: could not set dictation tooltip: {}", set.error_text());
  });
}

}  // namespace vl::tray
