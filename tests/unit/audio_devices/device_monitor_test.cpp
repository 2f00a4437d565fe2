/*
 * Drives the device monitor on a virtual clock, with a device list that the test swaps between
 * checks. Each step moves time on by one interval, waits for the monitor to read the list, and
 * then the queued events are drained and compared. The exact steps matter, because the monitor
 * checks every 2 s at first and after a miss, but every 5 s once the device has been found. The
 * last test covers the JSON form of the events.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "audio/devices/device_monitor.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;

// A device list the test changes between checks; counts how often it was read.
struct Devices {
  // Guards the fields below, since the monitor's task reads the list while the test thread changes
  // it.
  std::mutex mutex;
  std::vector<AudioDevice> list;
  bool fail = false;
  int checks = 0;
  DeviceLister lister() {
    return [this]() -> Result<std::vector<AudioDevice>> {
      std::lock_guard lock(mutex);
      // Counted before the failure branch, so a failing check also ends the wait in step().
      ++checks;
      // The qualifier is needed because the member `fail` hides the function of that name here.
      if (fail) return vl::fail("server gone");
      return list;
    };
  }
  // Swaps list and failure flag under one lock, so a check never sees half a change. Leaving out
  // the second argument turns failing off again.
  void set(std::vector<AudioDevice> l, bool failing = false) {
    std::lock_guard lock(mutex);
    list = std::move(l);
    fail = failing;
  }
  int count() {
    std::lock_guard lock(mutex);
    return checks;
  }
};

struct MonitorRig {
  rt::VirtualClock clock;
  Devices devices;
  // Declared last, so it is destroyed first, while the clock and the list its lister points to
  // still exist.
  AudioDeviceMonitor monitor{devices.lister(), clock};

  // Lets the task reach its next wait, then moves time on by `d` and waits for the check.
  void step(rt::Clock::Duration d) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Read before time moves; afterwards the new check might already be included and the loop
    // would wait for another one.
    int before = devices.count();
    clock.advance(d);
    // Polls in real time, at most 2000 rounds, so a check that doesn't come can't hang the test.
    for (int i = 0; i < 2000 && devices.count() == before; ++i) std::this_thread::sleep_for(1ms);
    // Once the task sleeps again its check is finished, and drain() sees the events of it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  std::vector<DeviceEvent> drain() {
    std::vector<DeviceEvent> out;
    while (auto e = monitor.try_next_event()) out.push_back(*e);
    return out;
  }
};

const AudioDevice kMic{"USB Mic", DeviceDirection::Input};
const AudioDevice kOut{"Speakers", DeviceDirection::Output};
const DeviceEvent kListChanged{DeviceEvent::Kind::DeviceListChanged, {}, MonitoredDeviceType::Microphone};

TEST(AudioDeviceMonitor, reports_a_lost_microphone_once_and_its_return_with_adapted_intervals) {
  MonitorRig rig;
  rig.devices.set({kOut, kMic});
  ASSERT_TRUE(rig.monitor.start_device_monitor(std::make_shared<AudioDevice>(kMic), nullptr).ok());
  rig.step(2s);
  EXPECT_EQ(rig.drain(), std::vector<DeviceEvent>{kListChanged});

  // The list shrinks from two entries to one, which is a list change of its own, separate from the
  // first miss of the microphone.
  rig.devices.set({kOut});
  rig.step(5s);  // first miss: the interval drops to 2 s
  EXPECT_EQ(rig.drain(), std::vector<DeviceEvent>{kListChanged});
  rig.step(2s);  // second miss: disconnected
  std::vector<DeviceEvent> lost{{DeviceEvent::Kind::DeviceDisconnected, "USB Mic", MonitoredDeviceType::Microphone}};
  EXPECT_EQ(rig.drain(), lost);
  // Further misses of a device already reported lost stay silent.
  rig.step(2s);
  rig.step(2s);
  EXPECT_TRUE(rig.drain().empty());

  rig.devices.set({kOut, kMic});
  rig.step(2s);
  std::vector<DeviceEvent> back{kListChanged, {DeviceEvent::Kind::DeviceReconnected, "USB Mic", MonitoredDeviceType::Microphone}};
  EXPECT_EQ(rig.drain(), back);
  // Back to 5 s: two seconds pass without a check.
  int before = rig.devices.count();
  // Advances the clock directly, because step() would wait for a check that must not come. The
  // short real sleep gives a wrong check time to show up.
  rig.clock.advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.devices.count(), before);
  rig.monitor.stop();
  EXPECT_FALSE(rig.monitor.running());
}

TEST(AudioDeviceMonitor, bluetooth_names_need_three_misses_and_single_miss_reconnects_without_loss) {
  MonitorRig rig;
  AudioDevice pods{"My AirPods Pro", DeviceDirection::Output};
  rig.devices.set({kMic});
  ASSERT_TRUE(rig.monitor.start_device_monitor(nullptr, std::make_shared<AudioDevice>(pods)).ok());
  // The headphones are absent from the first check on, so these are misses one, two and three. The
  // list change from the first check is the other event.
  rig.step(2s);
  rig.step(2s);
  rig.step(2s);
  auto events = rig.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (DeviceEvent{DeviceEvent::Kind::DeviceDisconnected, pods.name, MonitoredDeviceType::SystemAudio}));

  // One miss is below the limit, so no loss is reported, yet the return still is.
  MonitorRig blip;
  blip.devices.set({kOut});
  ASSERT_TRUE(blip.monitor.start_device_monitor(nullptr, std::make_shared<AudioDevice>(kOut)).ok());
  blip.step(2s);
  blip.devices.set({kMic});  // same count: no list change
  blip.step(5s);
  blip.devices.set({kOut});
  blip.step(2s);
  std::vector<DeviceEvent> expected{kListChanged,
                                    {DeviceEvent::Kind::DeviceReconnected, "Speakers", MonitoredDeviceType::SystemAudio}};
  EXPECT_EQ(blip.drain(), expected);
}

TEST(AudioDeviceMonitor, failed_listing_counts_nothing_and_start_rules_hold) {
  MonitorRig rig;
  EXPECT_EQ(rig.monitor.start_device_monitor(nullptr, nullptr).error_text(), "No devices to monitor");
  rig.monitor.stop();  // never started: returns at once
  rig.devices.set({}, true);
  auto mic = std::make_shared<AudioDevice>(kMic);
  ASSERT_TRUE(rig.monitor.start_device_monitor(mic, nullptr).ok());
  EXPECT_TRUE(rig.monitor.start_device_monitor(mic, nullptr).ok());  // already running
  // If failed checks counted as misses, the microphone would be reported lost after the second
  // one.
  for (int i = 0; i < 4; ++i) rig.step(2s);  // the interval stays 2 s
  EXPECT_TRUE(rig.drain().empty());
  rig.devices.set({kMic});
  rig.step(2s);
  // No reconnect event here either, which shows that not even a single miss was recorded.
  EXPECT_EQ(rig.drain(), std::vector<DeviceEvent>{kListChanged});
}

TEST(DeviceEventJson, keeps_its_key_order) {
  // ordered_json keeps insertion order; plain json would sort the keys and put device_name before
  // type.
  nlohmann::ordered_json lost = DeviceEvent{DeviceEvent::Kind::DeviceDisconnected, "Mic", MonitoredDeviceType::Microphone};
  EXPECT_EQ(lost.dump(), R"({"type":"DeviceDisconnected","device_name":"Mic","device_type":"Microphone"})");
  nlohmann::ordered_json changed = kListChanged;
  EXPECT_EQ(changed.dump(), R"({"type":"DeviceListChanged"})");
  nlohmann::ordered_json info = DisconnectedDeviceInfo{"Out", MonitoredDeviceType::SystemAudio};
  EXPECT_EQ(info.dump(), R"({"name":"Out","device_type":"System"})");
}

}  // namespace
}  // namespace vl::audio
