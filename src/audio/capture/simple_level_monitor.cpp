/*
 * Measures how loud a microphone or an output device is and sends the figures to the app as
 * events. start() spawns a thread whose run() picks the device, opens a stream and reports the
 * outcome through a channel on which start() waits. From then on the stream's callback and the
 * loop in run() meet in one SharedLevel: the callback overwrites the reading through
 * update_level_meter, and each tick copies it out under the same mutex. Buffers between two ticks
 * are not averaged together; the last one metered wins. Both start() and stop() end a running
 * thread through stop_locked(), with mutex_ held.
 */
#include "audio/capture/simple_level_monitor.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "audio/devices/discovery.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::audio {

namespace {

constexpr std::string_view kTarget = "app_lib::audio::simple_level_monitor";

struct StartReport {
  bool started = false;
  std::string text;  // the device name, or the failure
};
using ReportChannel = rt::Channel<StartReport>;

// The names and texts of one kind of monitor.
struct Words {
  std::string_view device_type;
  std::string_view default_name;
  std::string_view noun;     // as inside a sentence
  std::string_view heading;  // as at its start
};

constexpr Words kMicrophone{"input", "Default microphone", "microphone", "Microphone"};
constexpr Words kSystem{"output", "Default system audio", "system audio", "System audio"};

const Words& words_of(LevelSource source) { return source == LevelSource::system ? kSystem : kMicrophone; }

// Wall-clock time, since the payload carries an epoch timestamp; the loop's cadence uses the
// clock's now() instead. A time before the epoch reads as 0, because a negative count would wrap
// to a huge unsigned value.
std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::default_clock().system_now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Picks a converter to float by the device's sample format; a format other than F32, I16 or U16 is
// refused before the host is asked to open anything. Each callback holds its own reference to
// `shared`, so the record lives as long as the stream can still write to it.
Result<std::unique_ptr<HostStream>> build_level_stream(AudioHost& host, const HostDevice& device, const StreamConfig& config,
                                                       std::shared_ptr<SharedLevel> shared, const Words& words) {
  const std::uint16_t channels = config.channels;
  DataCallback on_data;
  switch (config.sample_format) {
    case SampleFormat::F32:
      on_data = [shared, channels](std::span<const std::byte> b) {
        std::vector<float> copy;
        const float* data = reinterpret_cast<const float*>(b.data());
        // Reading floats through a misaligned pointer is undefined, so such a block is copied
        // first; an aligned one is metered in place, without an allocation.
        if (reinterpret_cast<std::uintptr_t>(b.data()) % alignof(float) != 0) {
          copy.resize(b.size() / sizeof(float));
          std::memcpy(copy.data(), b.data(), copy.size() * sizeof(float));
          data = copy.data();
        }
        update_level_meter({data, b.size() / sizeof(float)}, channels, *shared);
      };
      break;
    case SampleFormat::I16:
    case SampleFormat::U16: {
      const bool is_unsigned = config.sample_format == SampleFormat::U16;
      on_data = [shared, channels, is_unsigned](std::span<const std::byte> b) {
        std::vector<float> out(b.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (is_unsigned) {
            std::uint16_t v;
            std::memcpy(&v, b.data() + 2 * i, 2);
            // Unsigned samples have their silence at 32768, so that midpoint is taken off first: 0
            // becomes -1.0, 32768 becomes 0.0 and 49152 becomes 0.5.
            out[i] = (static_cast<float>(v) - 32768.0f) / 32768.0f;
          } else {
            std::int16_t v;
            std::memcpy(&v, b.data() + 2 * i, 2);
            out[i] = static_cast<float>(v) / 32768.0f;
          }
        }
        update_level_meter(out, channels, *shared);
      };
      break;
    }
    default:
      return fail(fmt::format("unsupported {} sample format: {}", words.noun, sample_format_name(config.sample_format)));
  }
  StreamConfig open = config;
  open.min_buffer_frames.reset();
  open.max_buffer_frames.reset();
  return host.build_input_stream(device, open, std::move(on_data), [heading = words.heading](const std::string& e) {
    log::error(kTarget, "{} level stream error: {}", heading, e);
  });
}

struct Opened {
  HostDevice device;
  StreamConfig config;
  std::string name;
};

// The microphone by its exact name, or the default one. A failed enumeration is returned with no
// report, so that the starter sees the thread end without one.
Result<Opened> choose_microphone(AudioHost& host, const std::optional<std::string>& wanted, bool& report) {
  std::optional<HostDevice> device;
  if (wanted) {
    auto inputs = host.input_devices();
    if (!inputs) {
      report = false;
      return fail(inputs.error_text());
    }
    for (const auto& d : *inputs) {
      auto name = host.device_name(d);
      // A device whose name cannot be read is passed over, not treated as an error; among devices
      // of the same name the first one listed is taken.
      if (name && *name == *wanted) {
        device = d;
        break;
      }
    }
    if (!device) return fail(fmt::format("microphone '{}' was not found", *wanted));
  } else {
    device = host.default_input_device();
    if (!device) return fail("no default microphone was found");
  }
  auto name = host.device_name(*device).value_or(std::string(kMicrophone.default_name));
  auto config = host.default_input_config(*device);
  if (!config) return fail(fmt::format("could not read the microphone configuration: {}", config.error_text()));
  return Opened{*device, *config, std::move(name)};
}

// The output device as a recording captures it (its monitor), or the default one.
Result<Opened> choose_system(AudioHost& host, const std::optional<std::string>& wanted) {
  AudioDevice device{wanted.value_or(""), DeviceDirection::Output};
  if (!wanted) {
    auto fallback = default_output_device(host);
    if (!fallback) return fallback.error();
    device = *fallback;
  }
  auto found = find_platform_device(device, host);
  if (!found) return found.error();
  auto name = host.device_name(found->device).value_or(std::string(kSystem.default_name));
  return Opened{found->device, found->config, std::move(name)};
}

Status run(shell::App& app, const std::optional<std::string>& wanted, ReportChannel& report, AudioHost& host,
           LevelSource source, const std::atomic<bool>& active, const std::stop_token& stop) {
  const Words& words = words_of(source);
  // Hands one text to both sides: the report gives it to the waiting start(), and the returned
  // error is logged by the thread.
  auto failed = [&](std::string text) {
    report.send({false, text});
    return fail(std::move(text));
  };
  // Only choose_microphone can clear this, when listing the inputs fails; the error then reaches
  // the log but not the report channel.
  bool tell = true;
  auto chosen = source == LevelSource::system ? choose_system(host, wanted) : choose_microphone(host, wanted, tell);
  if (!chosen) return tell ? failed(chosen.error_text()) : chosen.error();
  const std::string name = chosen->name;
  auto shared = std::make_shared<SharedLevel>();
  // Written without the lock because no stream exists yet; the callback later changes only the
  // level fields, never these two.
  shared->level.device_name = name;
  shared->level.device_type = std::string(words.device_type);
  auto stream = build_level_stream(host, chosen->device, chosen->config, shared, words);
  if (!stream) return failed(fmt::format("could not open {} '{}': {}", words.noun, name, stream.error_text()));
  if (auto played = (*stream)->play(); !played)
    return failed(fmt::format("could not start {} '{}': {}", words.noun, name, played.error_text()));
  // Sent only once play() has succeeded, so start() does not return ok for a device that opened
  // but would not run.
  report.send({true, name});

  // On a fixed cadence, so that a late wake-up does not slow the next ones.
  auto& clock = rt::default_clock();
  auto next = clock.now();
  while (active.load() && !stop.stop_requested()) {
    // Deadlines advance from the previous deadline, not from the wake-up: waking at 1230 for a
    // deadline of 1200 leaves the next one at 1300. If the loop only gets back here at 1950, 1300
    // has passed, so the deadline becomes 1950 and the one after it 2050.
    next += std::chrono::milliseconds(100);
    if (next < clock.now()) next = clock.now();  // after a long stall, no burst to catch up
    clock.sleep_until(next);
    AudioLevelsPayload payload;
    {
      std::lock_guard lock(shared->mutex);
      payload.levels.push_back(shared->level);
    }
    payload.timestamp = now_ms();
    nlohmann::ordered_json j = payload;
    // Going through text turns the ordered object into a plain json value, whose objects sort
    // their keys, so the order set in to_json does not carry over to the event.
    auto event = nlohmann::json::parse(j.dump());
    if (source == LevelSource::system) {
      app.emit("system-audio-levels", std::move(event));
    } else {
      app.emit("audio-levels", std::move(event));
    }
  }
  // Resets the pointer inside the Result, so the device stream is gone before the thread clears
  // active_ and closes the channel.
  stream->reset();
  return ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AudioLevel& level) {
  j = nlohmann::ordered_json::object();
  j["device_name"] = level.device_name;
  j["device_type"] = level.device_type;
  j["rms_level"] = level.rms_level;
  j["peak_level"] = level.peak_level;
  j["is_active"] = level.is_active;
}

void to_json(nlohmann::ordered_json& j, const AudioLevelsPayload& payload) {
  j = nlohmann::ordered_json::object();
  j["timestamp"] = payload.timestamp;
  j["levels"] = nlohmann::ordered_json::array();
  for (const auto& l : payload.levels) j["levels"].push_back(l);
}

void update_level_meter(std::span<const float> samples, std::uint16_t channels, SharedLevel& shared) {
  const std::size_t c = channels <= 1 ? 1 : channels;
  const std::size_t n = samples.size();
  if (n == 0 || n < c) return;
  const std::size_t frames = n / c;
  double sum = 0.0;
  float peak = 0.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    float m = 0.0f;
    for (std::size_t k = 0; k < c; ++k) m += samples[f * c + k];
    m /= static_cast<float>(c);
    sum += static_cast<double>(m) * m;
    // A NaN frame leaves the peak as it was, but it has already entered the sum and so decides the
    // RMS.
    if (!std::isnan(m)) peak = std::max(peak, std::fabs(m));
  }
  // fmin: a NaN level reads as the limit, not as NaN.
  float rms = std::fmin(static_cast<float>(std::sqrt(sum / static_cast<double>(frames))), 1.0f);
  peak = std::min(peak, 1.0f);
  // Locked only for the store, so the monitor thread never waits for the arithmetic and never sees
  // the RMS of one buffer beside the peak of another.
  std::lock_guard lock(shared.mutex);
  shared.level.rms_level = rms;
  shared.level.peak_level = peak;
  shared.level.is_active = rms > 0.001f;
}

LevelMonitor::~LevelMonitor() {
  if (auto stopped = stop(); !stopped) log::error(kTarget, "{}", stopped.error_text());
}

// The caller holds mutex_.
Status LevelMonitor::stop_locked() {
  // Clearing the flag ends the loop in run() at its next check, so the join lasts up to about one
  // tick, or until a device still being opened has finished opening. The handle is taken out
  // first: a second stop finds none and returns ok, and a fault is reported once. Must not run on
  // the monitor thread, which would then be joining itself.
  active_ = false;
  auto handle = std::exchange(thread_, std::nullopt);
  if (!handle) return ok();
  handle->thread.request_stop();
  handle->thread.join();
  if (handle->faulted->load()) return fail(fmt::format("{} level monitor thread panicked", words_of(source_).noun));
  return ok();
}

Status LevelMonitor::stop() {
  std::lock_guard lock(mutex_);
  return stop_locked();
}

Status LevelMonitor::start(shell::App& app, std::optional<std::string> device_name) {
  std::lock_guard lock(mutex_);
  // A fault left by the previous thread is returned here and ends this start; its handle is
  // already cleared, so the next call begins afresh.
  VL_TRY(stop_locked());
  const Words& words = words_of(source_);
  // Set before the thread exists. Set afterwards, it could be missed by the loop's first check, or
  // overwrite the false that a quickly failing thread leaves behind.
  active_ = true;
  // Shared with the thread, which closes the channel at its end, long after a successful start()
  // has returned.
  auto report = std::make_shared<ReportChannel>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  MonitorThread handle;
  handle.faulted = faulted;
  try {
    handle.thread = std::jthread([this, &app, &words, device_name, report, faulted](std::stop_token stop) {
      try {
        if (auto r = run(app, device_name, *report, *host_, source_, active_, stop); !r)
          log::error(kTarget, "{} level monitor stopped: {}", words.heading, r.error_text());
      } catch (const std::exception& e) {
        log::error(kTarget, "{} level monitor stopped: {}", words.heading, e.what());
        faulted->store(true);
      } catch (...) {
        faulted->store(true);
      }
      // Runs after every outcome, an exception included, so active() turns false even when nobody
      // calls stop().
      active_ = false;
      report->close();
    });
  } catch (const std::system_error& e) {
    active_ = false;
    return fail(fmt::format("could not start the {} level monitor thread: {}", words.noun, e.what()));
  }
  thread_ = std::move(handle);
  auto got = report->receive_for(std::chrono::seconds(5));
  if (got && got.value->started) {
    log::info(kTarget, "Monitoring real {} levels for '{}'", words.noun, got.value->text);
    return ok();
  }
  // The five seconds limit the wait for the report; this join comes on top. A device that opens
  // after the limit finds active_ false and leaves the loop without emitting.
  VL_TRY(stop_locked());
  if (got) return fail(got.value->text);
  return fail(fmt::format("timed out opening the {} for level monitoring", words.noun));
}

}  // namespace vl::audio
