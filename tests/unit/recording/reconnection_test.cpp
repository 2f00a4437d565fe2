/*
 * Tests reconnecting a lost audio device during a recording, against an in-memory sound server.
 * `reconnect_device` lists the devices, looks for the wanted name, and on a match restarts the
 * streams with the device found. Its answer has three outcomes: an error, false for a device not
 * found, and true after a restart. The tests tell these apart by the streams the fake host has
 * built and by how many of them still play.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "audio/capture/recording_adapters.hpp"
#include "audio/devices/discovery.hpp"
#include "recording/reconnection.hpp"
#include "unit/audio_devices/fake_host.hpp"

namespace vl::audio {
namespace {

// A recording over the in-memory sound server: its state and its stream holder.
struct Rig {
  // Declared before `streams` and so destroyed after it, since the stream manager works on this
  // very object.
  test::FakeHost host;
  std::shared_ptr<RecordingState> state = RecordingState::create();
  std::unique_ptr<AudioStreamManager> streams;

  Rig() {
    host.add_input("USB Mic");
    host.add_output("Desk Speakers");
    // Both setters hold their own shared pointer to the state, so it lives as long as the target
    // does, whatever happens to the rig's copy.
    auto target = make_capture_target(
        state, [s = state](const AudioDeviceRef& d) { s->set_microphone_device(d); },
        [s = state](const AudioDeviceRef& d) { s->set_system_device(d); });
    streams = std::make_unique<AudioStreamManager>(target, host);
    // The recording has to be running before a test starts streams, as it would be when a device
    // drops out.
    state->start();
  }
  // The lister refers to this rig and must not outlive it. It reads the host on each call, so it
  // sees the devices present at that moment.
  DeviceLister lister() {
    return [this] { return list_audio_devices(host); };
  }
  static AudioDeviceRef device(std::string name, DeviceDirection direction) {
    return std::make_shared<const AudioDevice>(AudioDevice{std::move(name), direction});
  }
  // Stopped streams stay in the host's list, so its size tells how many were ever built, while
  // this counts those still running with a data callback attached.
  std::size_t playing() const {
    std::size_t n = 0;
    for (const auto& s : host.streams) n += s->playing && s->on_data ? 1 : 0;
    return n;
  }
};

// Names are matched exactly. A device that isn't found is a normal answer, false, and the running
// stream isn't touched: one was built and one plays.
TEST(DeviceReconnection, name_differing_in_case_is_not_found_and_streams_keep_running) {
  Rig rig;
  ASSERT_TRUE(rig.streams->start_audio_streams(Rig::device("USB Mic", DeviceDirection::Input), nullptr).ok());
  auto result = reconnect_device(*rig.state, *rig.streams, "usb mic", MonitoredDeviceType::Microphone, rig.lister());
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_FALSE(*result);
  EXPECT_TRUE(rig.streams->has_microphone_stream());
  EXPECT_EQ(rig.host.streams.size(), 1u);
  EXPECT_EQ(rig.playing(), 1u);
}

// With no system device in the recording, a restart must not open a system stream on its own
// account.
TEST(DeviceReconnection, microphone_without_system_device_restarts_only_the_microphone) {
  Rig rig;
  ASSERT_TRUE(rig.streams->start_audio_streams(Rig::device("USB Mic", DeviceDirection::Input), nullptr).ok());
  auto result = reconnect_device(*rig.state, *rig.streams, "USB Mic", MonitoredDeviceType::Microphone, rig.lister());
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_TRUE(*result);
  EXPECT_TRUE(rig.streams->has_microphone_stream());
  EXPECT_FALSE(rig.streams->has_system_stream());
  EXPECT_EQ(rig.host.streams.size(), 2u);  // the old stream and its replacement
  EXPECT_EQ(rig.playing(), 1u);
  ASSERT_TRUE(rig.state->get_microphone_device());
  EXPECT_EQ(rig.state->get_microphone_device()->name, "USB Mic");
}

// A restart covers both streams, so the device that wasn't lost has to be taken from the state and
// passed on again, or the recording would lose its microphone.
TEST(DeviceReconnection, system_device_reconnect_keeps_the_current_microphone) {
  Rig rig;
  auto microphone = Rig::device("USB Mic", DeviceDirection::Input);
  ASSERT_TRUE(rig.streams->start_audio_streams(microphone, Rig::device("Desk Speakers", DeviceDirection::Output)).ok());
  ASSERT_EQ(rig.playing(), 2u);
  auto result =
      reconnect_device(*rig.state, *rig.streams, "Desk Speakers", MonitoredDeviceType::SystemAudio, rig.lister());
  ASSERT_TRUE(result.ok()) << result.error_text();
  EXPECT_TRUE(*result);
  // Two streams from the start and two from the restart, with the first pair stopped.
  EXPECT_EQ(rig.host.streams.size(), 4u);
  EXPECT_EQ(rig.playing(), 2u);
  EXPECT_EQ(rig.state->get_microphone_device(), microphone);  // the very same device, not a new one
  ASSERT_TRUE(rig.state->get_system_device());
  EXPECT_EQ(rig.state->get_system_device()->name, "Desk Speakers");
  EXPECT_EQ(rig.state->get_system_device()->device_type, DeviceDirection::Output);
}

// The devices are listed before any stream is stopped, so a failed listing costs the recording
// nothing.
TEST(DeviceReconnection, listing_failure_is_returned_and_streams_are_left_alone) {
  Rig rig;
  ASSERT_TRUE(rig.streams->start_audio_streams(Rig::device("USB Mic", DeviceDirection::Input), nullptr).ok());
  DeviceLister failing = []() -> Result<std::vector<AudioDevice>> { return fail("server gone"); };
  auto result = reconnect_device(*rig.state, *rig.streams, "USB Mic", MonitoredDeviceType::Microphone, failing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error_text(), "server gone");
  EXPECT_EQ(rig.host.streams.size(), 1u);
  EXPECT_EQ(rig.playing(), 1u);
}

TEST(DeviceReconnection, failed_restart_leaves_no_stream) {
  Rig rig;
  ASSERT_TRUE(rig.streams->start_audio_streams(Rig::device("USB Mic", DeviceDirection::Input), nullptr).ok());
  // Set after the first start has succeeded, so that only the restart runs into it.
  rig.host.build_error = "device busy";
  auto result = reconnect_device(*rig.state, *rig.streams, "USB Mic", MonitoredDeviceType::Microphone, rig.lister());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error_text(), "device busy");
  // The old stream is stopped before the new one is built, so a failed build leaves the recording
  // without a microphone stream; the old one isn't brought back.
  EXPECT_FALSE(rig.streams->has_microphone_stream());
  EXPECT_EQ(rig.playing(), 0u);
}

TEST(ReconnectionStatusRecord, answers_false_and_null_without_a_recording_and_parses_device_types) {
  // A null state stands for no recording and still gives a complete record, with null for the
  // device.
  EXPECT_EQ(ReconnectionStatus::of(nullptr).to_json().dump(), R"({"is_reconnecting":false,"disconnected_device":null})");
  EXPECT_EQ(parse_monitored_device_type("Microphone").value(), MonitoredDeviceType::Microphone);
  EXPECT_EQ(parse_monitored_device_type("SystemAudio").value(), MonitoredDeviceType::SystemAudio);
  // The type names have to match in full; the shorter "System" is refused, and the error repeats
  // what was given.
  auto bad = parse_monitored_device_type("System");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text(), "Invalid device type: System");
}

}  // namespace
}  // namespace vl::audio
