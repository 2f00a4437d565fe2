#pragma once
// How a capture device is connected, guessed from its name and, failing that, from the latency
// of a buffer of `buffer_size` frames at `sample_rate`. Never fails; keeps no state.
#include <cstdint>
#include <string_view>

namespace vl::audio {

enum class AudioDeviceKind : std::uint8_t { Wired = 0, Bluetooth = 1, Unknown = 2 };

constexpr std::string_view device_kind_name(AudioDeviceKind k) {
  return k == AudioDeviceKind::Wired ? "Wired" : k == AudioDeviceKind::Bluetooth ? "Bluetooth" : "Unknown";
}

AudioDeviceKind detect_device_type(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate);

}  // namespace vl::audio
