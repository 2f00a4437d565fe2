/*
 * Implements the audio host interface on three plain lists, so device and capture code can run
 * without sound hardware. Tests add endpoints, then change their fields or the host's failure
 * switches before calling the code under test. Queries look the endpoint up again by its id, so
 * later changes to it take effect at once. An opened stream is recorded together with its
 * callbacks, which the test can then call itself. Nothing here is locked, so a test with several
 * threads must order its own access.
 */
#pragma once
// A sound server held in memory: endpoints with chosen names and configurations, and streams
// that a test feeds by hand.
#include <map>
#include <string>
#include <vector>

#include "audio/devices/host.hpp"

namespace vl::test {

// One endpoint and what the host will say about it. Each optional can be emptied alone to make
// just that query fail.
struct FakeEndpoint {
  audio::HostDevice device;
  std::optional<std::string> name;  // none: the name cannot be read
  std::optional<audio::StreamConfig> default_config;
  std::optional<std::vector<audio::ConfigRange>> ranges;  // none: cannot be enumerated
};

class FakeHost final : public audio::AudioHost {
 public:
  // Endpoints in `others` appear in all_devices() but in neither the output nor the input list.
  std::vector<FakeEndpoint> outputs, inputs, others;
  // An index past the end throws from at() when the default is asked for.
  std::optional<std::size_t> default_input, default_output;  // index into inputs / outputs
  bool enumeration_fails = false;
  // When not empty, build_input_stream() fails with this text and records no stream.
  std::string build_error;

  // Shared between the stream handle and the host, so a test can look at it after the code under
  // test has dropped the stream.
  struct Opened {
    std::string id;
    audio::StreamConfig config;
    audio::DataCallback on_data;
    audio::StreamErrorCallback on_error;
    bool playing = false;
  };
  std::vector<std::shared_ptr<Opened>> streams;

  // The returned reference holds only until the next endpoint is added to the same list, since the
  // vector may move its elements.
  FakeEndpoint& add_input(std::string name, audio::StreamConfig config = {1, 48000, {}, {}, audio::SampleFormat::F32}) {
    return add(inputs, std::move(name), config, true);
  }
  FakeEndpoint& add_output(std::string name, audio::StreamConfig config = {2, 48000, {}, {}, audio::SampleFormat::F32}) {
    return add(outputs, std::move(name), config, false);
  }

  Result<std::vector<audio::HostDevice>> all_devices() override {
    if (enumeration_fails) return fail("server gone");
    auto all = devices(outputs);
    for (auto& d : devices(inputs)) all.push_back(d);
    for (auto& d : devices(others)) all.push_back(d);
    return all;
  }
  Result<std::vector<audio::HostDevice>> output_devices() override {
    if (enumeration_fails) return fail("server gone");
    return devices(outputs);
  }
  Result<std::vector<audio::HostDevice>> input_devices() override {
    if (enumeration_fails) return fail("server gone");
    return devices(inputs);
  }
  std::optional<audio::HostDevice> default_input_device() override {
    if (!default_input) return std::nullopt;
    return inputs.at(*default_input).device;
  }
  std::optional<audio::HostDevice> default_output_device() override {
    if (!default_output) return std::nullopt;
    return outputs.at(*default_output).device;
  }
  // Fails both for an unknown id and for an endpoint whose name was taken away.
  Result<std::string> device_name(const audio::HostDevice& d) override {
    auto* e = find(d.id);
    if (!e || !e->name) return fail("no name");
    return *e->name;
  }
  Result<audio::StreamConfig> default_input_config(const audio::HostDevice& d) override { return config(d, true); }
  Result<audio::StreamConfig> default_output_config(const audio::HostDevice& d) override { return config(d, false); }
  Result<std::vector<audio::ConfigRange>> supported_input_configs(const audio::HostDevice& d) override {
    return ranges(d, true);
  }
  Result<std::vector<audio::ConfigRange>> supported_output_configs(const audio::HostDevice& d) override {
    return ranges(d, false);
  }

  Result<std::unique_ptr<audio::HostStream>> build_input_stream(const audio::HostDevice& d, const audio::StreamConfig& c,
                                                               audio::DataCallback on_data,
                                                               audio::StreamErrorCallback on_error) override {
    if (!build_error.empty()) return fail(build_error);
    auto opened = std::make_shared<Opened>(Opened{d.id, c, std::move(on_data), std::move(on_error)});
    streams.push_back(opened);
    struct Stream final : audio::HostStream {
      std::shared_ptr<Opened> o;
      Status play() override {
        o->playing = true;
        return ok();
      }
      Status pause() override {
        // The state changes and an error is returned all the same, so callers meet a refused pause
        // each time they pause.
        o->playing = false;
        return fail("pause refused");
      }
      ~Stream() override {
        // Destroying the stream drops the callbacks and whatever they captured. The record stays
        // in `streams`, so a test must not call them after that.
        o->on_data = nullptr;
        o->on_error = nullptr;
      }
    };
    auto s = std::make_unique<Stream>();
    s->o = opened;
    return std::unique_ptr<audio::HostStream>(std::move(s));
  }

 private:
  FakeEndpoint& add(std::vector<FakeEndpoint>& list, std::string name, audio::StreamConfig c, bool input) {
    FakeEndpoint e;
    // The position in the list makes ids differ for equal names: two inputs called "Mic A" become
    // "in:0:Mic A" and "in:1:Mic A".
    e.device.id = (input ? "in:" : "out:") + std::to_string(list.size()) + ":" + name;
    e.device.description = name;
    e.device.can_record = input;
    e.device.can_play = !input;
    e.device.native = c;
    e.name = name;
    e.default_config = c;
    // One range whose lowest and highest rate are both the default rate, so the ranges agree with
    // the default configuration until a test changes them.
    e.ranges = std::vector<audio::ConfigRange>{{c.channels, c.sample_rate, c.sample_rate, c.sample_format}};
    list.push_back(std::move(e));
    return list.back();
  }
  static std::vector<audio::HostDevice> devices(const std::vector<FakeEndpoint>& list) {
    std::vector<audio::HostDevice> out;
    for (const auto& e : list) out.push_back(e.device);
    return out;
  }
  // Searches the three lists by id and gives null when none has it. The pointer goes stale once an
  // endpoint is added.
  FakeEndpoint* find(const std::string& id) {
    for (auto* list : {&outputs, &inputs, &others})
      for (auto& e : *list)
        if (e.device.id == id) return &e;
    return nullptr;
  }
  Result<audio::StreamConfig> config(const audio::HostDevice& d, bool input) {
    auto* e = find(d.id);
    // The direction is checked on the device passed in, not on the stored endpoint.
    if (!e || (input ? !d.can_record : !d.can_play) || !e->default_config) return fail("no default configuration");
    return *e->default_config;
  }
  Result<std::vector<audio::ConfigRange>> ranges(const audio::HostDevice& d, bool input) {
    auto* e = find(d.id);
    // A wrong direction or an unknown id is a success with no ranges; only an endpoint whose
    // ranges were removed gives an error.
    if (!e || (input ? !d.can_record : !d.can_play)) return std::vector<audio::ConfigRange>{};
    if (!e->ranges) return fail("cannot enumerate");
    return *e->ranges;
  }
};

}  // namespace vl::test
