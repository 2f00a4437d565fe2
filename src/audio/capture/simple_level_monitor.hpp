#pragma once
// Live level meters independent of any recording: a thread of its own opens the device and emits
// its level every 100 ms until stopped. The microphone's monitor emits "audio-levels"; the system
// audio's (what an output device plays, captured from its monitor as a recording does) emits
// "system-audio-levels" in the same shape. The composition root makes one monitor of each and
// registers them with the App; the commands reach them there.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/host.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

struct AudioLevel {
  std::string device_name;
  std::string device_type = "input";
  float rms_level = 0.0f;
  float peak_level = 0.0f;
  bool is_active = false;
};

struct AudioLevelsPayload {
  std::uint64_t timestamp = 0;  // ms since the epoch
  std::vector<AudioLevel> levels;
};
void to_json(nlohmann::ordered_json& j, const AudioLevel& level);
void to_json(nlohmann::ordered_json& j, const AudioLevelsPayload& payload);

// The record the stream's callback writes and the monitor thread reads.
struct SharedLevel {
  std::mutex mutex;
  AudioLevel level;
};

// Meters one buffer of interleaved samples (channels averaged per frame) into `shared`; a buffer
// shorter than one frame changes nothing.
void update_level_meter(std::span<const float> samples, std::uint16_t channels, SharedLevel& shared);

// What a monitor meters.
enum class LevelSource { microphone, system };

class LevelMonitor {
 public:
  LevelMonitor(std::shared_ptr<AudioHost> host, LevelSource source) : host_(std::move(host)), source_(source) {}
  // stop().
  ~LevelMonitor();
  LevelMonitor(const LevelMonitor&) = delete;
  LevelMonitor& operator=(const LevelMonitor&) = delete;

  // Stops any monitor, then opens `device_name` on a new thread and waits up to 5 s for it to
  // open. A microphone is the exact input device name (none: the default microphone); system
  // audio is an output device as a recording chooses it (none: the default output). Errors are
  // the thread's texts or "timed out opening the microphone for level monitoring" (the system
  // audio's likewise). `app` must outlive stop().
  Status start(shell::App& app, std::optional<std::string> device_name);
  // Clears the flag and waits for the thread. Fails with "microphone level monitor thread
  // panicked" when it ended by a fault. Starts and stops run one at a time, so at most one monitor
  // thread exists, whatever the callers do at once.
  Status stop();
  // True while a monitor is wanted (from a start until a stop or the thread's end).
  bool active() const { return active_.load(); }

 private:
  struct MonitorThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> faulted;
  };
  Status stop_locked();

  std::shared_ptr<AudioHost> host_;  // never null
  LevelSource source_;
  std::atomic<bool> active_{false};
  std::mutex mutex_;  // held through a whole start or stop
  std::optional<MonitorThread> thread_;
};

class MicrophoneLevelMonitor : public LevelMonitor {
 public:
  explicit MicrophoneLevelMonitor(std::shared_ptr<AudioHost> host) : LevelMonitor(std::move(host), LevelSource::microphone) {}
};

class SystemLevelMonitor : public LevelMonitor {
 public:
  explicit SystemLevelMonitor(std::shared_ptr<AudioHost> host) : LevelMonitor(std::move(host), LevelSource::system) {}
};

}  // namespace vl::audio
