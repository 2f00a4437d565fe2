/*
 * Builds the tray service out of callbacks into the recorder, onboarding store, speech models,
 * dictation and scheduler, then hands it to the app. Control runs both ways: the tray asks and
 * commands through the connections, while the recorder reaches back through two hooks set here.
 * The recorder, store files, Parakeet engine, task pool and scheduler runner are taken from the
 * assembly when this runs, so they must be in place by then. Creating the visible tray is left to
 * a later set-up callback.
 */
#include "app/tray_wiring.hpp"

#include "app/assembly.hpp"
#include "app/dictation_wiring.hpp"
#include "app/scheduler_wiring.hpp"
#include "app/second_instance.hpp"
#include "dictation/inject.hpp"
#include "onboarding/status.hpp"
#include "parakeet_engine/service_models.hpp"
#include "recording/pause_resume.hpp"
#include "recording/recording_service.hpp"
#include "recording/tray_stop.hpp"
#include "runtime/task_pool.hpp"
#include "support/store_file.hpp"
#include "support/system_opener.hpp"

namespace vl::app {

std::shared_ptr<tray::TrayService> connect_tray(Assembly& a, shell::App& app) {
  tray::TrayConnections c;
  c.recording_active = [recording = a.recording] { return recording->is_recording.load(); };
  c.recording_paused = [recording = a.recording] { return audio::is_recording_paused(*recording); };
  // The status is loaded again at each call, so the tray sees onboarding completed after this
  // wiring ran.
  c.onboarding_completed = [stores = a.store_files]() -> Result<bool> {
    return onboarding::load_onboarding_status(*stores).completed;
  };
  c.parakeet_has_available_models = [parakeet = a.parakeet]() -> Result<bool> {
    return parakeet::has_available_models(*parakeet);
  };
  c.pause_recording = [](shell::App& app) { return audio::pause_recording(app); };
  c.resume_recording = [](shell::App& app) { return audio::resume_recording(app); };
  c.stop_recording = [](shell::App& app, std::string_view source) { return audio::stop_recording_from_tray(app, source); };
  // The opener is looked up when a link is opened, so it may be registered after the tray.
  c.open_external_url = [&app](const std::string& url) {
    return process::open_link(app.try_state<process::SystemOpener>(), url);
  };
  c.show_main_window = [](shell::App& app) { show_main_window(app); };
  // The dictation wiring comes after the tray; the assembly outlives both.
  c.dictation_toggle = [&a](shell::App&) { return toggle_dictation_later(a); };
  c.paste_last_dictation = [&a](shell::App&) -> Status {
    // Without dictation or its injector nothing is pasted and the answer is still ok.
    if (a.dictation && a.dictation->injector) a.dictation->injector->paste_last_dictation_result();
    return ok();
  };
  c.spawn = [pool = a.tasks](std::function<void()> task) { return pool->post(std::move(task)); };
  c.calendar = scheduler_calendar(a.scheduler_runner);
  auto tray = std::make_shared<tray::TrayService>(std::move(c));
  app.manage(tray);
  a.launcher_entry = std::make_shared<tray::LauncherEntry>();
  a.launcher_entry->follow_badges(app);

  // The recorder holds these hooks and the tray holds the recorder: weak, against a cycle.
  std::weak_ptr<tray::TrayService> weak = tray;
  a.recording->update_hooks([weak](audio::RecordingHooks& h) {
    // Only this field of the recorder's hooks is assigned; the lock keeps the tray alive for the
    // length of the call, and a tray that is gone is passed over.
    h.update_tray_menu = [weak](shell::App& app) {
      if (auto held = weak.lock()) held->update_tray_menu(app);
    };
  });
  a.recording->set_tray_hooks({.show_stopping = [weak](shell::App& app) {
    if (auto held = weak.lock()) held->set_tray_intermediate_state(app, tray::TrayRecordingState::stopping);
  }});
  a.setup.create_system_tray = [weak, &a](shell::App& app) -> Status {
    // Unlike the recorder's hooks, set-up reports a missing tray as a failure. The icons are read
    // from the assembly at this moment, not when the callback is made.
    auto held = weak.lock();
    if (!held) return fail("The tray service is gone");
    return held->create_system_tray(app, a.tray_icons);
  };
  return tray;
}

}  // namespace vl::app
