/*
 * Answers device queries from a list the test edits, and records every built input stream with its
 * callbacks so that the test can call them later. The code under test builds streams, perhaps on
 * another thread; the test waits for them with wait_streams, then feeds, fails or inspects each by
 * its index, counted from 0 in build order. One mutex guards all lists and stays locked while a
 * callback runs, so a callback must neither call the host nor destroy a stream. Streams point back
 * to the host, which must outlive them.
 */
#pragma once
// A sound server held in memory for the dictation capture: inputs with chosen names and formats,
// and streams that a test feeds or fails by hand from its own thread.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/devices/host.hpp"

namespace vl::test {

class CaptureFakeHost final : public audio::AudioHost {
 public:
  struct Input {
    audio::HostDevice device;
    std::string name;
    audio::StreamConfig config;
    // When false, the device is still listed and keeps its default configuration, but its list of
    // supported ranges is empty.
    bool has_configs = true;
  };
  struct Opened {
    std::string id;
    audio::StreamConfig config;
    audio::DataCallback on_data;
    audio::StreamErrorCallback on_error;
    bool open = true;
  };

  void add_input(const std::string& name, audio::StreamConfig config, bool has_configs = true) {
    std::lock_guard lock(mutex_);
    Input in;
    // The id comes from the list length at the time of adding: the first input is in:0, the second
    // in:1. It stays with the device when another one is unplugged.
    in.device.id = "in:" + std::to_string(inputs_.size());
    in.device.description = name;
    in.device.can_record = true;
    in.device.native = config;
    in.name = name;
    in.config = config;
    in.has_configs = has_configs;
    inputs_.push_back(std::move(in));
  }
  // The default input by name, or none for no default device.
  void set_default(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    default_ = std::move(name);
  }
  // Touches no stream: one already built on the device can still be fed, so a test also calls
  // fail_stream to report the loss.
  void unplug(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase_if(inputs_, [&](const Input& in) { return in.name == name; });
  }

  // Waits (real time) until `count` streams have been built; false after 10 s.
  bool wait_streams(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Closed streams count too, so waiting for 2 means waiting for one more build after the first.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return streams_.size() >= count; });
  }
  std::string stream_device(std::size_t i) {
    std::lock_guard lock(mutex_);
    return streams_.at(i).id;
  }
  bool stream_open(std::size_t i) {
    std::lock_guard lock(mutex_);
    return streams_.at(i).open;
  }
  // Delivers one block of interleaved samples of the stream's own format.
  template <typename T>
  void feed(std::size_t i, const std::vector<T>& samples) {
    std::lock_guard lock(mutex_);
    auto& s = streams_.at(i);
    if (!s.open || !s.on_data) return;
    // Only bytes are passed on, so T has to match the configured format: 960 floats arrive as 3840
    // bytes.
    s.on_data(std::span<const std::byte>(reinterpret_cast<const std::byte*>(samples.data()), samples.size() * sizeof(T)));
  }
  // Only reports the error; the stream counts as open until its owner destroys it.
  void fail_stream(std::size_t i, const std::string& error) {
    std::lock_guard lock(mutex_);
    auto& s = streams_.at(i);
    if (s.open && s.on_error) s.on_error(error);
  }

  // Takes no lock here, because input_devices locks the same non-recursive mutex.
  Result<std::vector<audio::HostDevice>> all_devices() override { return input_devices(); }
  Result<std::vector<audio::HostDevice>> output_devices() override { return std::vector<audio::HostDevice>{}; }
  Result<std::vector<audio::HostDevice>> input_devices() override {
    std::lock_guard lock(mutex_);
    std::vector<audio::HostDevice> out;
    for (const auto& in : inputs_) out.push_back(in.device);
    return out;
  }
  std::optional<audio::HostDevice> default_input_device() override {
    std::lock_guard lock(mutex_);
    if (!default_) return std::nullopt;
    // A default that was unplugged or never added gives none, as if no default were set.
    for (const auto& in : inputs_)
      if (in.name == *default_) return in.device;
    return std::nullopt;
  }
  std::optional<audio::HostDevice> default_output_device() override { return std::nullopt; }
  Result<std::string> device_name(const audio::HostDevice& d) override {
    std::lock_guard lock(mutex_);
    if (auto* in = find(d.id)) return in->name;
    return fail("no name");
  }
  Result<audio::StreamConfig> default_input_config(const audio::HostDevice& d) override {
    std::lock_guard lock(mutex_);
    if (auto* in = find(d.id)) return in->config;
    return fail("no default configuration");
  }
  Result<audio::StreamConfig> default_output_config(const audio::HostDevice&) override { return fail("no output"); }
  Result<std::vector<audio::ConfigRange>> supported_input_configs(const audio::HostDevice& d) override {
    std::lock_guard lock(mutex_);
    auto* in = find(d.id);
    if (!in || !in->has_configs) return std::vector<audio::ConfigRange>{};
    return std::vector<audio::ConfigRange>{
        {in->config.channels, in->config.sample_rate, in->config.sample_rate, in->config.sample_format}};
  }
  Result<std::vector<audio::ConfigRange>> supported_output_configs(const audio::HostDevice&) override {
    return std::vector<audio::ConfigRange>{};
  }

  Result<std::unique_ptr<audio::HostStream>> build_input_stream(const audio::HostDevice& d, const audio::StreamConfig& c,
                                                               audio::DataCallback on_data,
                                                               audio::StreamErrorCallback on_error) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // The callbacks are stored before the waiters wake, so a test may feed the stream even
      // before this call has returned.
      streams_.push_back(Opened{d.id, c, std::move(on_data), std::move(on_error)});
      index = streams_.size() - 1;
    }
    cv_.notify_all();
    struct Stream final : audio::HostStream {
      CaptureFakeHost* host;
      std::size_t index;
      Status play() override { return ok(); }
      Status pause() override { return ok(); }
      // The lock makes closing wait for a callback in progress. Clearing the callbacks frees what
      // they captured and turns later feeds into no-ops.
      ~Stream() override {
        std::lock_guard lock(host->mutex_);
        auto& s = host->streams_.at(index);
        s.open = false;
        s.on_data = nullptr;
        s.on_error = nullptr;
      }
    };
    auto s = std::make_unique<Stream>();
    s->host = this;
    s->index = index;
    return std::unique_ptr<audio::HostStream>(std::move(s));
  }

 private:
  // The caller must hold mutex_. The pointer is good only under that lock, since adding or
  // unplugging can move the elements.
  Input* find(const std::string& id) {
    for (auto& in : inputs_)
      if (in.device.id == id) return &in;
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Input> inputs_;
  std::optional<std::string> default_;
  std::vector<Opened> streams_;  // never shrinks: indices stay valid
};

}  // namespace vl::test
