#pragma once
// A recording lifecycle in a temporary home: data and resource folders of its own, the stored
// preferences pointing at a temporary recordings folder, the real voice-activity model, events
// collected, the sound server's host and the store files registered, and the lifecycle's hooks
// set to a ready engine and a transcription task that only counts the speech segments it receives
// and keeps the recording's transcript channel for the test to send on. Restores the hooks and
// the process-wide slots after.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording_lifecycle.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_start.hpp"
#include "recording/ordered_stop.hpp"
#include "shell/app.hpp"
#include "support/onnx.hpp"
#include "support/store_file.hpp"
#include "support/app_events.hpp"
#include "support/test_env.hpp"

namespace vl::test {

// Counts the segments of one recording until the pipeline closes their channel; one never waited
// for closes the channel itself so that its thread ends.
class CountingTranscription final : public audio::TranscriptionTask {
 public:
  CountingTranscription(audio::ChunkSender segments, std::shared_ptr<std::atomic<std::size_t>> count)
      : segments_(segments), thread_([segments, count] {
          while (auto chunk = segments->receive()) ++*count;
        }) {}
  ~CountingTranscription() override {
    segments_->close();
    if (thread_.joinable()) thread_.join();
  }
  Status wait() override {
    if (thread_.joinable()) thread_.join();
    return ok();
  }

 private:
  audio::ChunkSender segments_;
  std::thread thread_;
};

class LifecycleRig {
 public:
  TempDir dir;
  ScopedEnv data{"VANTIRO_DATA_DIR", (dir / "data").string()};
  ScopedEnv resources{"VANTIRO_RESOURCE_DIR", (dir / "resources").string()};
  std::filesystem::path recordings = dir / "recordings";
  shell::App app;
  std::shared_ptr<audio::RecordingService> recording = std::make_shared<audio::RecordingService>();
  Events events{app};
  std::shared_ptr<std::atomic<std::size_t>> segments = std::make_shared<std::atomic<std::size_t>>(0);
  // The transcript channel the last start handed to transcription.
  std::shared_ptr<transcription::TranscriptChannel> transcripts;
  std::atomic<int> readiness_checks{0};

  explicit LifecycleRig(bool auto_save = true) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "resources" / "models");
    std::filesystem::create_directories(recordings);
    std::filesystem::copy_file(third_party() / "silero-vad" / "silero_vad_v5.onnx",
                               dir / "resources" / "models" / "silero_vad_v5.onnx");
    audio::RecordingManagerEnv managers;
    managers.onnx = onnx_runtime();
    recording->set_manager_env(std::move(managers));
    app.manage(audio::make_pulse_host());
    app.manage(std::make_shared<StoreFiles>());
    auto preferences = audio::RecordingPreferences::defaults();
    preferences.save_folder = recordings;
    preferences.auto_save = auto_save;
    EXPECT_TRUE(audio::save_recording_preferences(app, preferences).ok());

    app.manage(recording);
    recording->update_hooks([this](audio::RecordingHooks& h) {
      h.start_chosen_devices = audio::start_recording_chosen_devices;
      h.start_default_devices = audio::start_recording_default_devices;
      h.take_recording = [this]() -> std::shared_ptr<audio::StoppableRecording> { return recording->manager.take(); };
      h.validate_transcription_ready = [this](shell::App&) {
        ++readiness_checks;
        return ok();
      };
      h.spawn_transcription = [this](shell::App&, audio::ChunkSender s,
                                     std::shared_ptr<transcription::TranscriptChannel> t)
          -> std::shared_ptr<audio::TranscriptionTask> {
        transcripts = std::move(t);
        return std::make_shared<CountingTranscription>(std::move(s), segments);
      };
    });
  }

  ~LifecycleRig() {
    recording->lifecycle.wait_idle();
    if (recording->is_recording.load()) (void)audio::stop_recording_and_save(app, audio::RecordingArgs{});
    recording->shutdown();
  }

  // The one meeting folder under the recordings folder; empty when there is none or several.
  std::filesystem::path meeting_folder() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(recordings))
      if (entry.is_directory()) found.push_back(entry.path());
    return found.size() == 1 ? found.front() : std::filesystem::path();
  }
};

}  // namespace vl::test
