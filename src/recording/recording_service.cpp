/*
 * Hands out the recording hooks as copies taken under one mutex, so callers run them without
 * holding it, and passes background work to the thread group that shutdown() joins.
 */
#include "recording/recording_service.hpp"

#include <utility>

namespace vl::audio {

RecordingService::RecordingService(RecordingHooks hooks, TrayHooks tray)
    : hooks_(std::move(hooks)), tray_(std::move(tray)) {}

RecordingService::~RecordingService() { shutdown(); }

RecordingHooks RecordingService::hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return hooks_;
}

// `edit` runs with hooks_mutex_ held and that mutex is not recursive, so it must not call hooks(),
// tray_hooks() or a setter of this service.
void RecordingService::update_hooks(const std::function<void(RecordingHooks&)>& edit) {
  std::lock_guard lock(hooks_mutex_);
  edit(hooks_);
}

TrayHooks RecordingService::tray_hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return tray_;
}

void RecordingService::set_tray_hooks(TrayHooks tray) {
  std::lock_guard lock(hooks_mutex_);
  tray_ = std::move(tray);
}

void RecordingService::set_manager_env(RecordingManagerEnv env) {
  std::lock_guard lock(hooks_mutex_);
  manager_env_ = std::move(env);
}

RecordingManagerEnv RecordingService::manager_env() const {
  std::lock_guard lock(hooks_mutex_);
  return manager_env_;
}

bool RecordingService::run_in_background(std::function<void(std::stop_token)> fn) {
  return threads_.start(std::move(fn));
}

void RecordingService::shutdown() {
  // Goes first: these jobs run on the service's threads, which the next line stops.
  late_answers.shutdown(kLateAnswersBound);
  threads_.stop();
}

std::shared_ptr<RecordingService> find_recording_service(shell::App& app) { return app.try_state<RecordingService>(); }

}  // namespace vl::audio
