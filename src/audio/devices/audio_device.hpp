#pragma once
// One audio endpoint as the user sees it, and the capture configurations a device offers.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vl::audio {

enum class DeviceDirection { Input = 0, Output = 1 };

constexpr std::string_view direction_name(DeviceDirection d) { return d == DeviceDirection::Input ? "Input" : "Output"; }

// A device by its display name (no direction suffix) and direction. Never changed once made;
// streams, the recording state and the device monitor share it through AudioDeviceRef.
struct AudioDevice {
  std::string name;
  DeviceDirection device_type = DeviceDirection::Input;

  bool operator==(const AudioDevice&) const = default;
};
using AudioDeviceRef = std::shared_ptr<const AudioDevice>;

// {"name": ..., "device_type": "Input" | "Output"}, in this order.
void to_json(nlohmann::ordered_json& j, const AudioDevice& device);

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);

// What a capture stream is opened with.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> min_buffer_frames;  // both unset when the device reports no range
  std::optional<std::uint32_t> max_buffer_frames;
  SampleFormat sample_format = SampleFormat::F32;

  bool operator==(const StreamConfig&) const = default;
};

// A supported configuration as a device reports it: a range of rates.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;

  StreamConfig at_max_rate() const { return {channels, max_sample_rate, std::nullopt, std::nullopt, sample_format}; }
};

// "48000 Hz, 2 ch, F32": how logs show a configuration.
std::string describe(const StreamConfig& config);

}  // namespace vl::audio
