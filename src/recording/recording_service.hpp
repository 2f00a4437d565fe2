#pragma once
// What the recordings of one running program share: the slot of the running recording's manager,
// the recording flag, the lifecycle lock, the running recording's transcription task, the auto-stop state, the connections to the subsystems this build has
// (RecordingHooks, TrayHooks) and the threads recording work starts. The composition root makes
// one, connects it and registers it with the App; shutdown() (also run by the destructor) stops
// and joins every thread it owns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "recording/late_answers.hpp"
#include "recording/recording_lifecycle.hpp"
#include "recording/recording_manager.hpp"
#include "recording/ordered_stop.hpp"
#include "recording/tray_stop.hpp"
#include "runtime/locked.hpp"
#include "runtime/thread_group.hpp"
#include "shell/app.hpp"

namespace vl::audio {

struct AutoStopState {
  // The running meeting's scheduled end in ms since the Unix epoch; 0 means none.
  std::atomic<std::int64_t> scheduled_end{0};
  // Raised at every recording start; a watcher ends once it differs from its own value.
  std::atomic<std::uint64_t> generation{0};
  // The "stop after silence" preference, copied at each start and each save of the preferences.
  std::atomic<bool> on_silence{true};
};

class RecordingService {
 public:
  explicit RecordingService(RecordingHooks hooks = {}, TrayHooks tray = {});
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  // The only way to reach the running recording (see recording_manager.hpp for the rules).
  RecordingManagerSlot manager;
  // Read without a lock: set by the start, cleared near the end of the stop.
  std::atomic<bool> is_recording{false};
  RecordingLifecycle lifecycle;
  rt::Locked<std::optional<std::shared_ptr<TranscriptionTask>>> transcription_task;
  AutoStopState auto_stop;
  // The transcriptions that go on after their recording's stop, on threads of this service.
  LateAnswerJobs late_answers;

  // A copy of the connections, and an edit under their lock. Safe from any thread.
  RecordingHooks hooks() const;
  void update_hooks(const std::function<void(RecordingHooks&)>& edit);
  TrayHooks tray_hooks() const;
  void set_tray_hooks(TrayHooks tray);

  // What the managers of the recordings this service starts are given; the composition root sets
  // it before the first start. Safe from any thread.
  void set_manager_env(RecordingManagerEnv env);
  RecordingManagerEnv manager_env() const;

  // Runs `fn` on a thread the service owns. False, and nothing runs, once shutdown() has begun.
  bool run_in_background(std::function<void(std::stop_token)> fn);

  // Gives up the late answers still under way (each bounded by kLateAnswersBound), asks the
  // service's threads to stop and joins them; later background work is refused. Call it before
  // the App goes away (its threads emit events). Not from one of the service's threads.
  void shutdown();

 private:
  mutable std::mutex hooks_mutex_;
  RecordingHooks hooks_;
  TrayHooks tray_;
  RecordingManagerEnv manager_env_;  // under hooks_mutex_
  rt::ThreadGroup threads_;
};

// How long the program's end waits for the late answers it gives up to be written.
inline constexpr std::chrono::milliseconds kLateAnswersBound{1500};

// The program's recording service registered with `app`, or null in a build without one.
std::shared_ptr<RecordingService> find_recording_service(shell::App& app);

// The error a command answers when the App has no recording service.
inline constexpr const char* kNoRecordingService = "Recording is not available in this build";

}  // namespace vl::audio
