/*
 * Turns devices, sample formats and stream configurations into the JSON and text forms that the
 * interface and the logs show.
 */
#include "audio/devices/audio_device.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vl::audio {

void to_json(nlohmann::ordered_json& j, const AudioDevice& device) {
  j = nlohmann::ordered_json::object();
  j["name"] = device.name;
  j["device_type"] = direction_name(device.device_type);
}

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can warn when a new format lacks its name.
  return "F32";
}

std::string describe(const StreamConfig& config) {
  return fmt::format("{} Hz, {} ch, {}", config.sample_rate, config.channels, sample_format_name(config.sample_format));
}

}  // namespace vl::audio
