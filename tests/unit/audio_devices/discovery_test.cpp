/*
 * Checks how device names are parsed, how endpoints are listed, and how a wanted name is resolved
 * to a device and a stream configuration. Each test fills a FakeHost, calls one of the free
 * functions with it and compares the result or the error text. Inputs and outputs follow different
 * rules when a matching device has no usable configuration, so the two have tests of their own.
 */
#include <gtest/gtest.h>

#include "audio/devices/discovery.hpp"
#include "fake_host.hpp"

namespace vl::audio {
namespace {

using test::FakeHost;

TEST(ParseAudioDeviceName, reads_suffix_and_refuses_texts_without_one) {
  struct Case {
    const char* text;
    const char* name;  // null: an error
    DeviceDirection direction;
    const char* error;
  };
  // The suffix is recognised in either case, but only the lower-case form is cut from the name,
  // and repeatedly: "Mic (input)(input)" becomes "Mic". It must end the text, so a trailing blank
  // makes the name an error.
  const Case cases[] = {
      {"Microphone (USB Audio Device) (input)", "Microphone (USB Audio Device)", DeviceDirection::Input, nullptr},
      {"Speakers (Realtek(R) Audio) (output)", "Speakers (Realtek(R) Audio)", DeviceDirection::Output, nullptr},
      {"Headset(input)", "Headset", DeviceDirection::Input, nullptr},
      {"Headset (INPUT)", "Headset (INPUT)", DeviceDirection::Input, nullptr},
      {"Mic (input)(input)", "Mic", DeviceDirection::Input, nullptr},
      {"Headset (input) ", nullptr, {}, "Device type (input/output) not specified in the name"},
      {"Headset", nullptr, {}, "Device type (input/output) not specified in the name"},
      {"   ", nullptr, {}, "Device name cannot be empty"},
      // Unicode blanks (no-break space, em space) are white space too.
      {"\u00a0\u2003", nullptr, {}, "Device name cannot be empty"},
      {"\u2003Headset\u00a0(input)", "Headset", DeviceDirection::Input, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_audio_device_name(c.text);
    if (c.name) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->name, c.name) << c.text;
      EXPECT_EQ(r->device_type, c.direction) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error_text(), c.error) << c.text;
    }
  }
}

TEST(ListAudioDevices, lists_outputs_before_inputs_and_adds_unlisted_endpoints_as_outputs) {
  // The endpoints are added out of order on purpose: the result must be sorted by role, not by
  // insertion.
  FakeHost host;
  host.add_input("Mic A");
  host.add_output("Speakers");
  host.add_input("Mic A");  // equal names stay
  test::FakeEndpoint odd;
  odd.device.id = "odd";
  odd.name = "Capture Only";
  host.others.push_back(odd);
  // An endpoint whose name can't be read is left out of the list without failing it; no expected
  // entry stands for it.
  host.add_input("Nameless").name.reset();
  auto list = list_audio_devices(host);
  ASSERT_TRUE(list.ok());
  std::vector<AudioDevice> expected{{"Speakers", DeviceDirection::Output},
                                    {"Mic A", DeviceDirection::Input},
                                    {"Mic A", DeviceDirection::Input},
                                    {"Capture Only", DeviceDirection::Output}};
  EXPECT_EQ(*list, expected);
}

TEST(ListAudioDevices, failed_enumeration_gives_an_empty_list_not_an_error) {
  FakeHost host;
  // The host reports an error, but the listing turns it into success with no entries. Callers
  // can't tell this from a machine without devices.
  host.enumeration_fails = true;
  EXPECT_TRUE(list_platform_audio_devices(host).empty());
  auto list = list_audio_devices(host);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST(FindPlatformDevice, input_prefers_default_config_and_matches_by_substring_in_order) {
  FakeHost host;
  host.add_input("Webcam Mic", {1, 16000, {}, {}, SampleFormat::I16});
  host.add_input("Microphone Array (Intel Smart Sound)", {2, 44100, {}, {}, SampleFormat::F32});
  host.add_input("Microphone 2");
  // "Webcam Mic" doesn't contain "Microphone", so the array is the first match and wins over the
  // later "Microphone 2". Its own 44100 Hz default is used.
  auto found = find_platform_device({"Microphone", DeviceDirection::Input}, host);
  ASSERT_TRUE(found.ok()) << found.error_text();
  EXPECT_EQ(found->device.description, "Microphone Array (Intel Smart Sound)");
  EXPECT_EQ(found->config.sample_rate, 44100u);

  // Case-sensitive: nothing matches, so the default input is used.
  host.default_input = 0;
  found = find_platform_device({"microphone", DeviceDirection::Input}, host);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->device.description, "Webcam Mic");
}

TEST(FindPlatformDevice, matching_input_without_any_config_ends_the_search) {
  FakeHost host;
  // The reference points into the host's vector, so the endpoint must be altered before the next
  // add_input, which may move it.
  auto& broken = host.add_input("Mic Broken");
  broken.default_config.reset();
  // An empty list, not none: the enumeration succeeds and offers nothing.
  broken.ranges = std::vector<ConfigRange>{};
  host.add_input("Mic Good");
  // "Mic Good" would match and work, but the first match decides for inputs, and the error names
  // it.
  auto found = find_platform_device({"Mic", DeviceDirection::Input}, host);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error_text(), "No compatible input configuration found for device: Mic Broken");
}

// Unlike an input, an output match without a configuration is passed over and the next match is
// tried.
TEST(FindPlatformDevice, output_takes_first_f32_stereo_range_and_skips_unusable_devices) {
  FakeHost host;
  auto& unusable = host.add_output("Speakers dead");
  unusable.default_config.reset();
  unusable.ranges = std::vector<ConfigRange>{};
  auto& good = host.add_output("Speakers good");
  // The mono range is passed over, and the second entry wins because it comes first among the
  // stereo ones, although the third reaches 48000. The result takes the top rate of that range,
  // 44100, and not the endpoint's default of 48000.
  good.ranges = std::vector<ConfigRange>{{1, 8000, 96000, SampleFormat::F32},
                                         {2, 8000, 44100, SampleFormat::F32},
                                         {2, 8000, 48000, SampleFormat::F32}};
  // Neither endpoint name contains "(output)", so the suffix must be dropped before the match.
  auto found = find_platform_device({"Speakers (output)", DeviceDirection::Output}, host);
  ASSERT_TRUE(found.ok()) << found.error_text();
  EXPECT_EQ(found->device.description, "Speakers good");
  EXPECT_EQ(found->config.channels, 2);
  EXPECT_EQ(found->config.sample_rate, 44100u);
}

TEST(FindPlatformDevice, nothing_found_and_no_default_names_the_device) {
  FakeHost host;
  host.add_output("Speakers");
  auto found = find_platform_device({"Headphones", DeviceDirection::Output}, host);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error_text(), "Device not found or no compatible configuration available: Headphones");
  // A failed enumeration passes on the host's own error here, whereas listing hides it.
  host.enumeration_fails = true;
  EXPECT_EQ(find_platform_device({"Speakers", DeviceDirection::Output}, host).error_text(), "server gone");
}

TEST(DefaultDevices, report_missing_defaults_and_permission_trigger_answers_false) {
  FakeHost host;
  EXPECT_EQ(default_input_device(host).error_text(), "No default input device found");
  EXPECT_EQ(default_output_device(host).error_text(), "No default output device found");
  EXPECT_FALSE(trigger_audio_permission(host));
  host.add_input("Mic");
  host.default_input = 0;
  EXPECT_EQ(default_input_device(host)->name, "Mic");
  EXPECT_TRUE(trigger_audio_permission(host));
  // The host keeps its record of the stream after the stream itself is gone, so the format can
  // still be read. The trigger opened it with the default input's configuration.
  EXPECT_TRUE(host.streams.front()->config.sample_format == SampleFormat::F32);
}

}  // namespace
}  // namespace vl::audio
