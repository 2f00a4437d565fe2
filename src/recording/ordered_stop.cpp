/*
 * Ends a recording in a fixed order: capture stops and flushes, the transcription finishes or is
 * handed over, the speech model is unloaded, the audio is saved and the meeting stored, and then
 * the recording flag is cleared and the interface told. Steps that can hang run on threads of the
 * service under a time limit, and most failures are logged while the sequence goes on; a failed
 * save is returned at the end. The code also holds the recording's own stop and save steps, with
 * their order of calls, and the start that picks between chosen and default devices.
 */
#include "recording/ordered_stop.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <condition_variable>
#include <thread>
#include <utility>

#include "audio/capture/stream.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "recording/late_answers.hpp"
#include "recording/recording_saver.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_state.hpp"
#include "runtime/cancel_token.hpp"
#include "support/debug_quoted.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {

namespace {

constexpr std::string_view kTarget = "app_lib::audio::recording_commands";
constexpr std::string_view kManagerTarget = "app_lib::audio::recording_manager";

// Runs `fn` on a thread of the service and waits at most `limit` for it. On time-out the thread
// goes on until `fn` returns (the service joins it at its shutdown) and its result is dropped.
// Runs `fn` here when the service no longer takes work.
template <typename T>
std::optional<T> run_bounded(RecordingService& service, std::function<T()> fn, rt::Clock::Duration limit,
                             rt::Clock& clock) {
  // Owned by both the caller and the thread, so that a result arriving after the time-out is still
  // written to live memory.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto shared = std::make_shared<Shared>();
  auto body = [shared, fn](std::stop_token) {
    T value = fn();
    {
      std::lock_guard lock(shared->mutex);
      shared->value.emplace(std::move(value));
    }
    shared->cv.notify_all();
  };
  // Run here, `fn` has no time limit: the caller waits until it returns.
  if (!service.run_in_background(body)) return fn();
  std::unique_lock lock(shared->mutex);
  // The predicate also covers a result that came before the wait began, whose notification would
  // otherwise be missed.
  if (!clock.wait_until(lock, shared->cv, clock.deadline_after(limit), [&] { return shared->value.has_value(); }))
    return std::nullopt;
  return std::move(shared->value);
}

void emit_progress(shell::App& app, std::string_view stage, std::string_view message, int progress) {
  app.emit("recording-shutdown-progress", {{"message", message}, {"progress", progress}, {"stage", stage}});
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quoted(*value)) : "None";
}

// Emits the detailed progress form on an interval until it is destroyed.
class ProgressReporter {
 public:
  ProgressReporter(shell::App& app, rt::Clock::Duration interval, rt::Clock& clock)
      : thread_([this, &app, interval, &clock] {
          auto started = clock.now();
          // Sleeps first, so a transcription that ends within one interval sends no detailed
          // progress. Cancelling `stop_` ends the sleep and the loop.
          while (clock.sleep_for(interval, &stop_)) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
            app.emit("recording-shutdown-progress",
                     {{"detailed", true},
                      {"elapsed_seconds", seconds},
                      {"message", fmt::format("Processing transcripts... ({}s elapsed)", seconds)},
                      {"progress", 40},
                      {"stage", "processing_transcripts"}});
          }
        }) {}
  ~ProgressReporter() {
    // Cancel must come before join, or join would wait on a loop that has no other end.
    stop_.cancel();
    thread_.join();
  }

 private:
  // Declared before `thread_`, so that the token exists when the thread starts using it.
  rt::CancelToken stop_;
  std::thread thread_;
};

void unload_engine(std::string_view label, std::string_view icon,
                   const std::function<std::shared_ptr<speech::ModelHolder>()>& slot) {
  log::info(kTarget, "{} Unloading {} model...", icon, label);
  // Two cases end without an unload, and each has its own warning: the hook is not set, or it is
  // set but gives no engine.
  auto engine = slot ? slot() : nullptr;
  if (!slot) log::warn(kTarget, "⚠️ {} engine is not connected; nothing to unload", label);
  if (!engine) {
    if (slot) log::warn(kTarget, "⚠️ No {} engine found to unload model", label);
    return;
  }
  // Read before the unload so that the messages afterwards can still name the model.
  auto model = engine->get_current_model().value_or("unknown");
  log::info(kTarget, "Current {} model before unload: '{}'", label, model);
  if (engine->unload_model())
    log::info(kTarget, "✅ {} model '{}' unloaded successfully", label, model);
  else
    log::warn(kTarget, "⚠️ Failed to unload {} model '{}'", label, model);
}

void skipped(std::string_view what) { log::warn(kTarget, "⚠️ {} is not connected; skipped", what); }

// The stopped recording as its folder's one meeting of the library. Runs after the final save,
// on the thread that ran it, so that a save past its time limit is still stored once it ends.
// A recording whose save failed is held instead, for the page to add once the disk has room.
struct Stored {
  // The two fields exclude each other: a held recording has no meeting id. Neither is set when
  // there is no folder, no store hook or a failed store.
  bool held = false;
  std::optional<std::string> meeting_id;
};

// A failed save is offered to `hold_unsaved` first; if that hook is missing or fails, the
// recording is stored like a saved one, so its transcript can still reach the library.
Stored store_in_library(shell::App& app, StoppableRecording& recording, const RecordingHooks& hooks,
                        const std::optional<std::filesystem::path>& folder, const std::optional<std::string>& name,
                        bool saved) {
  if (!folder) {
    log::warn(kTarget, "⚠️ The recording has no meeting folder; no meeting is stored");
    return {};
  }
  StoppedRecording stopped{*folder, text::repair_utf8(folder->string()), name.value_or("Meeting"),
                           recording.transcript_segments(), nullptr, {}};
  if (!saved && hooks.hold_unsaved) {
    stopped.unfinished_audio = recording.take_unfinished_audio();
    stopped.missing = recording.missing_stretches();
    // Counted now because the next call moves `stopped` away.
    const std::size_t lines = stopped.segments.size();
    if (auto held = hooks.hold_unsaved(app, std::move(stopped)); held) {
      log::info(kTarget, "📚 The unsaved recording waits among the recordings not in the library ({} transcript segments)",
                lines);
      return {true, std::nullopt};
    } else {
      log::error(kTarget, "❌ Failed to keep the unsaved recording: {}", held.error_text());
    }
    // Built anew, since the first one was moved into the failed hook. It goes on without the
    // unfinished audio.
    stopped = StoppedRecording{*folder, text::repair_utf8(folder->string()), name.value_or("Meeting"),
                               recording.transcript_segments(), nullptr, {}};
  }
  const auto& store = hooks.store_meeting;
  if (!store) {
    skipped("Storing the recording in the library");
    return {};
  }
  auto stored = store(app, stopped);
  if (!stored) {
    log::error(kTarget, "❌ Failed to store the recording as a meeting: {}", stored.error_text());
    return {};
  }
  log::info(kTarget, "📚 Recording stored as meeting {} with {} transcript segments", *stored, stopped.segments.size());
  return {false, *stored};
}

// The stretches without transcript, counted by reason, for the log: "2 outstanding, 1 stalled".
std::string lacking_text(const std::vector<MissingStretch>& missing, std::size_t& count) {
  // The map orders the reasons by name, so the same losses give the same text whatever order they
  // came in.
  std::map<std::string, std::size_t> by_reason;
  count = 0;
  for (const auto& s : missing)
    if (s.what == kMissingTranscript) {
      ++by_reason[s.reason.value_or("unknown")];
      ++count;
    }
  std::string out;
  for (const auto& [reason, n] : by_reason) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, reason);
  return out;
}

// Expects the recording flag to be set and the caller to hold the lifecycle's stop for the whole
// run. A hook that is not set is logged and its step passed over, so the flag is cleared even when
// little is connected.
Status shutdown_body(RecordingService& service, shell::App& app, const RecordingHooks& hooks,
                     const ShutdownLimits& limits, rt::Clock& clock) {
  if (hooks.clear_whisper_context)
    hooks.clear_whisper_context();
  else
    skipped("Clearing the Whisper context");
  if (hooks.clear_recording_vocabulary)
    hooks.clear_recording_vocabulary();
  else
    skipped("Clearing the recording vocabulary");

  emit_progress(app, "stopping_audio", "Stopping audio capture...", 20);
  std::shared_ptr<StoppableRecording> recording;
  if (hooks.take_recording)
    recording = hooks.take_recording();
  else
    skipped("The recording slot");
  // The sequence goes on without a recording: a leftover transcription task, the loaded model and
  // the flag still have to be dealt with.
  if (!recording) {
    log::warn(kTarget, "No recording manager found to stop");
  } else {
    log::info(kTarget, "🚀 Using FORCE FLUSH to eliminate pipeline accumulation delays");
    // Capture ends before the wait for the transcription; chunks that kept coming would leave that
    // wait without an end.
    recording->stop_streams_with_flush();
  }
  log::info(kTarget, "✅ Audio streams stopped successfully - no more chunks will be created");

  emit_progress(app, "processing_transcripts", "Processing remaining transcript chunks...", 40);
  auto task = service.transcription_task.take();
  // What a remote service still has goes on after the stop, bound to the stored meeting.
  std::shared_ptr<LateAnswers> late;
  // Does nothing until a hand-over succeeds, so later steps can call it without a test.
  std::function<void()> give_up = [] {};
  bool transcribed = false;
  if (!task || !*task) {
    log::info(kTarget, "ℹ️ No transcription task found to wait for");
  } else {
    // Lives to the end of this block and joins its thread there, so that no event at 40 can follow
    // the one at 70.
    ProgressReporter reporter(app, limits.progress_interval, clock);
    // The first, shorter wait. The job holds its own reference to the task, which therefore
    // survives a time-out here.
    auto ended = run_bounded<Status>(service, [task = *task] { return task->wait(); }, limits.service_answer, clock);
    if (!ended) {
      auto sink = std::make_shared<LateAnswers>(app, [&service](LateAnswers& job) { service.late_answers.remove(job); });
      // On success the stop waits no longer, and the answers go to `late`. If the task refuses, it
      // is waited for again below.
      if ((*task)->hand_over(sink)) {
        late = std::move(sink);
        give_up = [task = *task] { task->give_up_service(); };
        service.late_answers.add(late, give_up);
        log::info(kTarget, "⏳ {} transcript stretches are still with the transcription service; the stop does not wait "
                           "for them, and their answers go to the stored meeting",
                  late->outstanding_count());
      } else {
        // A new wait with its own full limit, added to the first. The first job may still sit in
        // wait(), so the task has to bear two waiting threads at once.
        ended = run_bounded<Status>(service, [task = *task] { return task->wait(); }, limits.transcription, clock);
      }
    }
    if (late) {
      // Said with what the recording lacks, once it is saved.
    } else if (!ended)
      log::warn(kTarget, "⏱️ Transcription timeout (10 minutes) reached, continuing shutdown to prevent indefinite hang");
    else if (!ended->ok())
      log::warn(kTarget, "⚠️ Transcription task completed with error: {}", ended->error_text());
    else
      transcribed = true;
  }

  emit_progress(app, "unloading_model", "Unloading speech recognition model...", 70);
  log::info(kTarget, "🧠 All transcript chunks processed. Now safely unloading transcription model...");
  std::optional<std::string> provider;
  if (!hooks.transcript_provider) {
    skipped("The transcription configuration");
  } else {
    // A time-out or an error leaves `provider` empty, and the choice below then falls to Whisper.
    auto read = run_bounded<Result<std::optional<std::string>>>(
        service, [&app, fn = hooks.transcript_provider] { return fn(app); }, limits.transcript_config, clock);
    if (!read)
      log::warn(kTarget, "⏱️ Transcript config timeout (30s), continuing shutdown");
    else if (!read->ok())
      log::warn(kTarget, "⚠️ Failed to get transcript config: {}", read->error_text());
    else
      provider = read->value();
  }
  if (provider == "parakeet")
    unload_engine("Parakeet", "🦜", hooks.parakeet_engine);
  else
    unload_engine("Whisper", "🎤", hooks.whisper_engine);

  emit_progress(app, "finalizing", "Finalizing recording and cleaning up resources...", 90);
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> name;
  // The shutdown goes on after a failed save; the caller hears of it at the end.
  auto save_failure = std::make_shared<Status>();
  // Shared with the save job, which can outlast this function after a time-out. `save_failure` is
  // shared for the same reason and is read only when the job ended in time.
  auto held = std::make_shared<std::atomic<bool>>(false);
  Status save_status;
  std::string lacking;
  std::size_t lacking_count = 0;
  if (recording) {
    log::info(kTarget, "🧹 Performing final cleanup and saving recording data");
    // Read before the save job starts and copied into it, as the final event needs both even when
    // the save runs past its limit.
    folder = recording->meeting_folder();
    name = recording->meeting_name();
    // The job copies what it needs but refers to `app` and `service`, which must live until the
    // service has joined its threads.
    auto saved = run_bounded<bool>(
        service,
        [&app, &service, recording, hooks, folder, name, save_failure, held, late, give_up] {
          *save_failure = recording->save_recording(app);
          // Storing follows the save on the same thread because its outcome decides between
          // holding and storing.
          const Stored stored = store_in_library(app, *recording, hooks, folder, name, save_failure->ok());
          *held = stored.held;
          // Answers no meeting would keep are not waited for.
          if (late && !stored.meeting_id) give_up();
          // What the binding writes (the stretches still with the service, answers that came
          // meanwhile) does not hold up the stop.
          if (late) {
            // Named before bind() is started, as bind() may run on another thread at once. The id
            // is empty when no meeting was stored.
            late->name_meeting(stored.meeting_id, folder.value_or(std::filesystem::path()));
            if (!service.run_in_background([late](std::stop_token) { late->bind(); })) late->bind();
          }
          return true;
        },
        limits.save, clock);
    // After a time-out `save_status` keeps its initial value, because the job may still be writing
    // the shared one.
    if (saved) save_status = *save_failure;
    if (saved && save_status)
      log::info(kTarget, "✅ Recording data saved successfully during cleanup");
    else if (saved)
      log::warn(kTarget, "⚠️ Error during recording cleanup (transcripts preserved): {}", save_status.error_text());
    else
      log::warn(kTarget, "⏱️ File I/O timeout (5 minutes) reached during save, continuing shutdown");
    // Skipped after a time-out, when the job may still be working on the recording.
    if (saved) lacking = lacking_text(recording->missing_stretches(), lacking_count);
    // Drops this function's reference; a save still under way keeps the recording alive through
    // its own.
    recording.reset();
  } else {
    log::info(kTarget, "ℹ️ No recording manager available for cleanup");
    if (late) {
      // Without a recording there is no meeting to receive late answers, so they are bound to none
      // and the service is given up.
      late->name_meeting(std::nullopt, {});
      late->bind();
      give_up();
    }
  }
  // The log says what the transcript lacks, or that it lacks nothing.
  if (lacking_count > 0)
    log::warn(kTarget, "⚠️ {} stretches of the recording have no transcript yet or at all ({})", lacking_count, lacking);
  else if (transcribed)
    log::info(kTarget, "✅ ALL transcription chunks processed successfully - no data lost");

  log::info(kTarget, "🔍 Setting IS_RECORDING to false");
  // Cleared only after the save step and before the event, so that a listener reacting to
  // "recording-stopped" already finds the flag false.
  service.is_recording.store(false);

  std::optional<std::string> folder_text;
  // The event carries the folder and the name together or neither. A recording with a folder but
  // no name sends two nulls, although it was offered to the library as "Meeting".
  if (folder && name) folder_text = text::repair_utf8(folder->string());
  else name.reset();
  log::info(kTarget, "📤 Preparing recording metadata for frontend save");
  log::info(kTarget, "   folder_path: {}", debug_optional(folder_text));
  log::info(kTarget, "   meeting_name: {}", debug_optional(name));
  log::info(kTarget,
            "ℹ️ The recording is stored in the library by the back end; the interface's own save after all "
            "transcripts have arrived answers that same meeting");

  emit_progress(app, "complete", "Recording stopped successfully", 100);
  nlohmann::json stopped;
  // Explicit nulls keep both keys present in the event.
  stopped["folder_path"] = folder_text ? nlohmann::json(*folder_text) : nlohmann::json(nullptr);
  stopped["meeting_name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
  stopped["message"] = "Recording stopped - frontend will save after all transcripts received";
  app.emit("recording-stopped", stopped);

  refresh_tray_later(service, app, hooks);
  // By now the event is out and the flag cleared, so a failure returned here reports lost audio,
  // not a recording that still runs.
  if (!save_status && held->load())
    return fail(fmt::format("The recording ended but its audio could not be saved: {}. It waits under "
                            "\"Recordings not in your library\" with its transcript: add it there once the disk "
                            "has room.",
                            save_status.error_text()));
  if (!save_status)
    return fail(fmt::format("The recording ended but its audio could not be saved: {}. What reached the disk "
                            "until then stays in the recording's folder.",
                            save_status.error_text()));
  if (lacking_count > 0)
    log::info(kTarget, "🎉 Recording stopped; {} stretches of its transcript are missing or still with the "
                       "transcription service ({})",
              lacking_count, lacking);
  else if (late || !transcribed)
    log::info(kTarget, "🎉 Recording stopped");
  else
    log::info(kTarget, "🎉 Recording stopped successfully with ZERO transcript chunks lost");
  return ok();
}

}  // namespace

void refresh_tray_later(RecordingService& service, shell::App& app, const RecordingHooks& hooks) {
  if (!hooks.update_tray_menu) return skipped("The tray menu refresh");
  // Copies the hook, as `hooks` may be gone when the thread runs, but refers to `app`. If the
  // service takes no more work, the refresh is dropped.
  service.run_in_background([&app, fn = hooks.update_tray_menu](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate is never true, so this is a plain delay of 100 ms that a stop request cuts
    // short; the hook is then not called.
    cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    if (!stop.stop_requested()) fn(app);
  });
}

// Holds on to the found service until the stop has returned, and uses the hooks registered with
// it.
Status stop_recording_and_save(shell::App& app, const RecordingArgs& args) {
  auto service = find_recording_service(app);
  if (!service) return fail(kNoRecordingService);
  return stop_recording_and_save(*service, app, args, service->hooks());
}

Status stop_recording_and_save(RecordingService& service, shell::App& app, const RecordingArgs&,
                               const RecordingHooks& hooks, const ShutdownLimits& limits, rt::Clock& clock) {
  log::info(kTarget, "🛑 Starting optimized recording shutdown - ensuring ALL transcript chunks are preserved");
  // A quick answer without entering the lifecycle. Stopping when nothing records is a success, not
  // an error.
  if (!service.is_recording.load()) {
    log::info(kTarget, "Recording was not active");
    return ok();
  }
  // The flag stays set until near the end, so a second request would otherwise find the slots
  // empty and run the whole sequence again.
  auto lifecycle = service.lifecycle.begin_stop();
  if (!lifecycle) {
    log::warn(kTarget, "A recording shutdown is already running");
    return fail("Recording is already being stopped");
  }
  // A start that was finishing may have failed meanwhile.
  if (!service.is_recording.load()) {
    log::info(kTarget, "Recording was not active");
    return ok();
  }
  // `lifecycle` stays in scope until the body returns, which keeps a second stop refused for the
  // whole sequence.
  return shutdown_body(service, app, hooks, limits, clock);
}

// The order matters: the monitor first, then the duration, the state, the streams, the pipeline
// and last the clean-up. The result has to be kept for save_recording, as the state cannot give it
// afterwards.
std::optional<double> stop_streams_with_flush(AudioDeviceMonitor* monitor, RecordingState& state,
                                              AudioStreamManager& streams, AudioPipelineManager& pipeline) {
  log::info(kManagerTarget, "🚀 Stopping recording streams with IMMEDIATE pipeline flush");
  // A recording without a device monitor passes null.
  if (monitor) {
    log::info(kManagerTarget, "Stopping device monitor first...");
    monitor->stop();
  }
  // Read while the state still knows its start and an open pause: the clean-up forgets both.
  const std::optional<double> duration = state.active_duration();
  state.stop();
  // The sources stop before the flush, so that no new audio enters a pipeline that is being
  // emptied.
  streams.stop_all();
  log::debug(kManagerTarget, "💨 Forcing pipeline to flush accumulated audio immediately");
  // A failed flush is only logged, because the state still has to be cleaned up.
  if (auto flushed = pipeline.force_flush_and_stop(); !flushed)
    log::error(kManagerTarget, "Error during force flush: {}", flushed.error_text());
  state.cleanup();
  log::info(kManagerTarget, "✅ Recording streams stopped with immediate flush completed");
  return duration;
}

Status save_recording(shell::App& app, std::optional<double> duration, RecordingSaver& saver) {
  log::debug(kManagerTarget, "Saving recording with transcript chunks");
  log::info(kManagerTarget, "Recording duration from state: {}s",
            duration ? fmt::format("Some({})", *duration) : std::string("None"));
  // Three outcomes: an error, a path, or success without a path when nothing was saved. An error
  // reaches the caller only if the saver still holds audio.
  auto saved = saver.stop_and_save(app, duration);
  if (!saved)
    log::error(kManagerTarget, "Failed to save recording: {}", saved.error_text());
  else if (saved->has_value())
    log::info(kManagerTarget, "Recording saved successfully to: {}", **saved);
  else
    log::debug(kManagerTarget, "Recording not saved (auto-save disabled or no audio data)");
  log::debug(kManagerTarget, "Recording save operation completed");
  // A recording stopped before any audio arrived has nothing to save, which is no failure.
  if (!saved && saver.holds_audio()) return saved.error();
  return ok();
}

// Looks up the service and passes its hooks on; the overload below does the work and can be given
// other hooks.
Status start_recording_with_devices_body(shell::App& app, std::optional<std::string> microphone,
                                         std::optional<std::string> system, std::optional<std::string> meeting) {
  auto service = find_recording_service(app);
  if (!service) return fail(kNoRecordingService);
  return start_recording_with_devices_body(app, std::move(microphone), std::move(system), std::move(meeting),
                                           service->hooks());
}

Status start_recording_with_devices_body(shell::App& app, std::optional<std::string> microphone,
                                         std::optional<std::string> system, std::optional<std::string> meeting,
                                         const RecordingHooks& hooks) {
  constexpr std::string_view kLib = "app_lib";
  log::info(kLib, "🚀 CALLED start_recording_with_devices_and_meeting - Mic: {}, System: {}, Meeting: {}",
            debug_optional(microphone), debug_optional(system), debug_optional(meeting));
  Status started = ok();
  // One named device is enough for this branch; the other is passed on empty. A call with only a
  // microphone therefore does not use the default-device hook.
  if (microphone || system) {
    log::info(kLib, "Starting with specified devices: mic={}, system={}, meeting={}", debug_optional(microphone),
              debug_optional(system), debug_optional(meeting));
    started = hooks.start_chosen_devices ? hooks.start_chosen_devices(app, microphone, system, meeting)
                                         : fail("Recording start is not available");
  } else {
    log::info(kLib, "No devices specified, starting with defaults and meeting: {}", debug_optional(meeting));
    started = hooks.start_default_devices ? hooks.start_default_devices(app, meeting)
                                          : fail("Recording start is not available");
  }
  // Returned before the notification, so a failed start never announces a recording.
  if (!started) {
    log::error(kLib, "Failed to start recording: {}", started.error_text());
    return started;
  }
  log::info(kLib, "Recording started through the start command");
  // The recording runs by now, so a missing or failed notification is logged and the start still
  // counts as a success.
  if (!hooks.show_recording_started_notification) {
    log::warn(kLib, "⚠️ Notifications are not connected; no recording-started notification shown");
  } else if (auto shown = hooks.show_recording_started_notification(app, meeting); !shown) {
    log::error(kLib, "Failed to show recording started notification: {}", shown.error_text());
  }
  return ok();
}

}  // namespace vl::audio
