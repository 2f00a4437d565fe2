/*
 * Runs a recording on a fake audio host and checks the device events and the reconnection status
 * it leaves for the page. The test thread advances the virtual clock, so starting and stopping run
 * on async threads while the loops here keep time moving. Once the first event has been polled,
 * the device lister reports an empty list, and the losses are then collected through the service
 * that holds the manager.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "recording/device_status.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "runtime/clock.hpp"
#include "support/onnx.hpp"
#include "support/test_env.hpp"
#include "unit/audio_devices/fake_host.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;

AudioDeviceRef device(std::string name, DeviceDirection direction) {
  return std::make_shared<const AudioDevice>(AudioDevice{std::move(name), direction});
}

// A running recording on a fake host whose device list the test empties; the monitor's checks
// run on a virtual clock.
TEST(DeviceEventsDuringRecording, are_handed_over_one_per_poll_in_queue_order) {
  test::TempDir dir;
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  host->add_input("Desk Mic");
  host->add_output("Speakers");
  rt::VirtualClock clock;
  std::atomic<bool> unplugged{false};
  // Declared after the clock and the flag, so the service and the manager it holds are destroyed
  // before the things that manager refers to.
  RecordingService service;

  RecordingManagerEnv env;
  env.clock = &clock;
  env.vad_model = test::third_party() / "silero-vad" / "silero_vad_v5.onnx";
  env.onnx = test::onnx_runtime();
  env.device_lister = [&]() -> Result<std::vector<AudioDevice>> {
    if (unplugged) return std::vector<AudioDevice>{};
    return std::vector<AudioDevice>{{"Desk Mic", DeviceDirection::Input}, {"Speakers", DeviceDirection::Output}};
  };
  auto manager = std::make_unique<RecordingManager>(host, std::move(env));
  manager->saver().set_recordings_folder(dir.path());
  manager->saver().set_meeting_name("Planning");
  auto* m = manager.get();
  auto started = std::async(std::launch::async, [&] {
    return m->start_recording(device("Desk Mic", DeviceDirection::Input), device("Speakers", DeviceDirection::Output),
                              {false, true, true});
  });
  while (started.wait_for(5ms) != std::future_status::ready) clock.advance(10ms);
  ASSERT_TRUE(started.get());
  service.manager.replace(std::move(manager));

  // Time moves in small steps until the monitor has reported everything; the list empties once
  // the first check has seen both devices.
  std::vector<std::string> polled;
  // At most 600 steps of 100 ms, 60 s of virtual time, so a missing event ends in a failed
  // comparison and not in a hang. The short real sleep gives other threads a turn between steps.
  for (int step = 0; step < 600 && polled.size() < 4; ++step) {
    clock.advance(100ms);
    std::this_thread::sleep_for(1ms);
    for (auto event = poll_device_event_answer(service); !event.is_null(); event = poll_device_event_answer(service))
      polled.push_back(event.dump());
    if (!polled.empty()) unplugged = true;
  }
  // Whole JSON texts are compared, so key order counts too. The output device is SystemAudio in
  // its event but System in the status below.
  EXPECT_EQ(polled, (std::vector<std::string>{
                        R"({"type":"DeviceListChanged"})",
                        R"({"type":"DeviceListChanged"})",
                        R"({"type":"DeviceDisconnected","device_name":"Desk Mic","device_type":"Microphone"})",
                        R"({"type":"DeviceDisconnected","device_name":"Speakers","device_type":"SystemAudio"})",
                    }));
  EXPECT_TRUE(poll_device_event_answer(service).is_null());
  // The last loss handed over stays in the status, for a page that opens after its event.
  EXPECT_EQ(reconnection_status_answer(service).dump(),
            R"({"is_reconnecting":false,"disconnected_device":{"name":"Speakers","device_type":"System"}})");

  // Taken out of the service so that both the flush and the destructor run on the async thread
  // while this one advances the clock.
  auto taken = service.manager.take();
  auto stopping = std::async(std::launch::async, [&] {
    taken->stop_streams_with_flush();
    taken.reset();
  });
  while (stopping.wait_for(5ms) != std::future_status::ready) clock.advance(10ms);
}

}  // namespace
}  // namespace vl::audio
