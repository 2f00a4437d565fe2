/*
 * Covers audio capture from level metering up to stream creation and the device commands, with
 * FakeHost in place of real audio devices. A stream test registers devices with the host, starts a
 * stream, then feeds bytes or errors through the callbacks that the host holds; Collector stands
 * at the other end and records the samples, errors, rates and devices that arrive.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "audio/capture/simple_level_monitor.hpp"
#include "audio/capture/stream.hpp"
#include "audio/devices/commands.hpp"
#include "command/command.hpp"
#include "fake_host.hpp"
#include "shell/app.hpp"

namespace vl::audio {
namespace {

using test::FakeHost;

TEST(UpdateLevelMeter, averages_channels_limits_and_ignores_partial_frames) {
  SharedLevel s;
  update_level_meter(std::vector<float>(8, 0.0f), 1, s);
  EXPECT_EQ(s.level.rms_level, 0.0f);
  EXPECT_FALSE(s.level.is_active);

  // Channels are averaged before they are measured: each frame is (1 - 1) / 2 = 0, so opposite
  // channels cancel in both rms and peak.
  update_level_meter(std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}, 2, s);
  EXPECT_EQ(s.level.rms_level, 0.0f);
  EXPECT_EQ(s.level.peak_level, 0.0f);

  // Values beyond full scale and a NaN must not push either figure past 1.0 or turn it into NaN.
  update_level_meter(std::vector<float>{3.0f, -2.0f, NAN}, 1, s);
  EXPECT_EQ(s.level.rms_level, 1.0f);
  EXPECT_EQ(s.level.peak_level, 1.0f);

  // Two channels make one frame, (0.5 + 0.5) / 2 = 0.5; the leftover 0.25 is dropped.
  update_level_meter(std::vector<float>{0.5f, 0.5f, 0.25f}, 2, s);  // one whole frame
  EXPECT_FLOAT_EQ(s.level.rms_level, 0.5f);
  EXPECT_TRUE(s.level.is_active);
  // Without a whole frame the meter isn't touched, so the previous 0.5 stays instead of falling to
  // zero.
  update_level_meter(std::vector<float>{0.9f}, 2, s);  // shorter than a frame
  EXPECT_FLOAT_EQ(s.level.rms_level, 0.5f);

  update_level_meter(std::vector<float>{0.001f, -0.001f}, 1, s);
  EXPECT_FALSE(s.level.is_active);  // exactly 0.001 is not active
}

TEST(AudioLevelsJson, keeps_its_key_order) {
  AudioLevelsPayload p{42, {{"Mic", "input", 0.5f, 1.0f, true}}};
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"timestamp":42,"levels":[{"device_name":"Mic","device_type":"input","rms_level":0.5,"peak_level":1.0,"is_active":true}]})");
}

// Collects what a stream's processor is given.
struct Collector final : CaptureTarget {
  // Writes straight into its Collector through a plain pointer, so the Collector must outlive each
  // processor it hands out.
  struct Processor final : CaptureProcessor {
    Collector* owner;
    void process_capture_chunk(std::span<const float> b) override { owner->samples.insert(owner->samples.end(), b.begin(), b.end()); }
    void classify_stream_error(const std::string& e) override { owner->errors.push_back(e); }
  };
  std::vector<float> samples;
  std::vector<std::string> errors;
  std::vector<std::string> set_devices;
  std::vector<std::uint32_t> rates;
  Result<std::unique_ptr<CaptureProcessor>> create_device_processor(const AudioDeviceRef&, std::uint32_t rate,
                                                                    std::uint16_t, DeviceType) override {
    // The rate is recorded at creation, which lets a test see which rate the stream passed on from
    // the device configuration.
    rates.push_back(rate);
    auto p = std::make_unique<Processor>();
    p->owner = this;
    return std::unique_ptr<CaptureProcessor>(std::move(p));
  }
  void set_microphone_device(const AudioDeviceRef& d) override { set_devices.push_back("mic:" + d->name); }
  void set_system_device(const AudioDeviceRef& d) override { set_devices.push_back("sys:" + d->name); }
};

AudioDeviceRef dev(std::string name, DeviceDirection d) { return std::make_shared<AudioDevice>(AudioDevice{std::move(name), d}); }

TEST(CreateAudioStream, converts_integer_blocks_and_refuses_unusable_formats) {
  FakeHost host;
  host.add_input("Mic16", {1, 44100, {}, {}, SampleFormat::I16});
  host.add_input("MicU16", {1, 48000, {}, {}, SampleFormat::U16});
  Collector target;
  auto stream = create_audio_stream(dev("Mic16", DeviceDirection::Input), target, DeviceType::Microphone, host);
  ASSERT_TRUE(stream.ok()) << stream.error_text();
  EXPECT_EQ(target.rates, std::vector<std::uint32_t>{44100});
  ASSERT_EQ(host.streams.size(), 1u);
  EXPECT_TRUE(host.streams[0]->playing);
  std::int16_t pcm[] = {32767, -32767, 0};
  // The host delivers raw bytes and the stream converts them by sample format: 32767 becomes 1.0
  // and -32767 becomes -1.0.
  host.streams[0]->on_data(std::as_bytes(std::span(pcm)));
  EXPECT_EQ(target.samples, (std::vector<float>{1.0f, -1.0f, 0.0f}));
  host.streams[0]->on_error("The requested device is no longer available");
  EXPECT_EQ(target.errors.size(), 1u);
  AudioStream::stop(std::move(stream).value());  // a refused pause still drops the stream
  // After the stop the callback must be gone, so that the host has nothing left to call with a
  // late block.
  EXPECT_FALSE(host.streams[0]->on_data);

  auto refused = create_audio_stream(dev("MicU16", DeviceDirection::Input), target, DeviceType::Microphone, host);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "Unsupported sample format: U16");
}

TEST(AudioStreamManager, microphone_failure_ends_the_start_and_system_failure_is_passed_over) {
  FakeHost host;
  host.add_input("Mic");
  host.add_output("Speakers");
  auto target = std::make_shared<Collector>();
  {
    AudioStreamManager m(target, host);
    // With neither device given and no stream held there is nothing to run, which counts as an
    // error.
    EXPECT_EQ(m.start_audio_streams(nullptr, nullptr).error_text(), "No audio streams could be created");
    ASSERT_TRUE(m.start_audio_streams(dev("Mic", DeviceDirection::Input), dev("Gone", DeviceDirection::Output)).ok());
    EXPECT_TRUE(m.has_microphone_stream());
    EXPECT_FALSE(m.has_system_stream());
    // No new microphone: the held one still counts.
    EXPECT_TRUE(m.start_audio_streams(nullptr, dev("Gone", DeviceDirection::Output)).ok());
    m.stop_all();
    // Stopping again with nothing held must do no harm.
    m.stop_all();
    EXPECT_FALSE(m.has_microphone_stream());
  }
  FakeHost broken;
  broken.add_output("Speakers");
  AudioStreamManager m(target, broken);
  auto r = m.start_audio_streams(dev("Mic", DeviceDirection::Input), dev("Speakers", DeviceDirection::Output));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Device not found or no compatible configuration available: Mic");
  EXPECT_TRUE(broken.streams.empty());  // the system stream was not attempted
  // The same Collector served both managers, so a single entry shows that a device whose stream
  // failed is not set: neither Gone nor the Mic of the second manager was recorded.
  EXPECT_EQ(target->set_devices, std::vector<std::string>{"mic:Mic"});
}

TEST(SystemAudioCommands, monitoring_slot_toggles_and_fixed_answers_hold) {
  shell::App app;
  // Looks the command up by name in the table and runs it on the one app, so state left by one
  // call is seen by the next; a name missing from the table fails with "unbound".
  auto call = [&](std::string_view name) {
    CommandContext ctx(app, std::string(name), nlohmann::json::object(), "main");
    for (const auto& [n, fn] : audio_device_commands())
      if (n == name) return fn(ctx);
    return CommandResult(fail("unbound"));
  };
  EXPECT_EQ(*call("get_system_audio_monitoring_status"), false);
  EXPECT_TRUE(call("start_system_audio_monitoring").ok());
  EXPECT_EQ(call("start_system_audio_monitoring").error_text(), "System audio monitoring is already active");
  EXPECT_EQ(*call("get_system_audio_monitoring_status"), true);
  EXPECT_TRUE(call("stop_system_audio_monitoring").ok());
  EXPECT_EQ(call("stop_system_audio_monitoring").error_text(), "System audio monitoring is not active");
  EXPECT_EQ(call("start_system_audio_capture_command").error_text(),
            "Failed to start system audio capture: System audio capture not yet implemented for this platform");
  EXPECT_EQ(*call("trigger_system_audio_permission_command"), true);
  EXPECT_EQ(*call("check_screen_recording_permission_command"), true);
  EXPECT_TRUE(call("request_screen_recording_permission_command")->is_null());
  EXPECT_EQ(*call("echo_cancellation_supported"), false);
}

}  // namespace
}  // namespace vl::audio
