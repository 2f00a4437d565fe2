/*
 * Lists the host's audio endpoints, turns names into devices, and picks the endpoint and stream
 * configuration a capture should open. Listing works in widening steps: both directions, a second
 * try, then just the defaults, with list_audio_devices adding leftover endpoints by name.
 * find_platform_device strips the direction suffix from a name and hands the rest to find_input or
 * find_output, which search by substring and differ in what they do when the matching device
 * offers no configuration. An endpoint whose name cannot be read is skipped in the lists and
 * searches.
 */
#include "audio/devices/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::devices::discovery";
constexpr std::string_view kPlatformTarget = "app_lib::audio::devices::platform::pulse";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes the suffix as often as it repeats: "Mic (input) (input)" without " (input)" is "Mic".
// The suffix must not be empty, or the loop would never end.
std::string strip_all(std::string_view s, std::string_view suffix) {
  while (ends_with(s, suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

void append_named(AudioHost& host, const std::vector<HostDevice>& list, DeviceDirection d, std::vector<AudioDevice>& out) {
  for (const auto& dev : list)
    if (auto name = host.device_name(dev)) out.push_back({*name, d});
}

// A failed enumeration is logged and leaves `out` as it was, so one direction can fail without
// losing the other.
void append_direction(AudioHost& host, bool output, std::string_view failure, std::vector<AudioDevice>& out) {
  auto list = output ? host.output_devices() : host.input_devices();
  if (!list) {
    log::warn(kPlatformTarget, "{}", failure);
    return;
  }
  append_named(host, *list, output ? DeviceDirection::Output : DeviceDirection::Input, out);
}

// F32 stereo, else F32, else the first range, each at its top rate.
std::pair<StreamConfig, int> choose_range(const std::vector<ConfigRange>& ranges) {
  // `ranges` must not be empty because of front() below; both callers check that. The number
  // returned with the configuration tells which rule chose it, and callers use it only for
  // logging. For a mono F32 range followed by a stereo F32 one, the stereo range wins with 0.
  for (const auto& r : ranges)
    if (r.sample_format == SampleFormat::F32 && r.channels == 2) return {r.at_max_rate(), 0};
  for (const auto& r : ranges)
    if (r.sample_format == SampleFormat::F32) return {r.at_max_rate(), 1};
  return {ranges.front().at_max_rate(), 2};
}

// The last resort of both searches. It takes the device's default configuration, else the first
// supported range at its top rate, without the F32 preference of choose_range. Any missing piece,
// including an unreadable name, gives nullopt, which the caller turns into its error.
std::optional<PlatformDevice> default_with_config(AudioHost& host, bool output) {
  auto dev = output ? host.default_output_device() : host.default_input_device();
  if (!dev) return std::nullopt;
  auto name = host.device_name(*dev);
  if (!name) return std::nullopt;
  if (output) log::info(kPlatformTarget, "Using default output device: {}", *name);
  auto config = output ? host.default_output_config(*dev) : host.default_input_config(*dev);
  if (config) return PlatformDevice{*dev, *config};
  auto ranges = output ? host.supported_output_configs(*dev) : host.supported_input_configs(*dev);
  if (ranges && !ranges->empty()) return PlatformDevice{*dev, ranges->front().at_max_rate()};
  return std::nullopt;
}

// The first input whose name contains `base` decides, in list order and with letter case counting:
// "Mic" finds "USB Mic Pro" but not "USB mic". The default input is tried only when no name
// matches.
Result<PlatformDevice> find_input(AudioHost& host, const std::string& base, const AudioDevice& wanted,
                                  const std::vector<HostDevice>& inputs) {
  for (const auto& dev : inputs) {
    auto name = host.device_name(dev);
    if (!name) continue;
    log::info(kPlatformTarget, "Checking input device: {}", *name);
    if (name->find(base) == std::string::npos) continue;
    // For inputs the device's own default configuration comes first; the supported ranges are
    // consulted only if it cannot be read.
    if (auto config = host.default_input_config(dev)) return PlatformDevice{dev, *config};
    else
      log::warn(kPlatformTarget, "Failed to get default input config: {}. Trying supported configs...", config.error_text());
    auto ranges = host.supported_input_configs(dev);
    if (ranges && !ranges->empty()) {
      auto [choice, rank] = choose_range(*ranges);
      if (rank == 2) log::info(kPlatformTarget, "Using fallback input config: {}", describe(choice));
      return PlatformDevice{dev, choice};
    }
    if (ranges)
      log::warn(kPlatformTarget, "No supported input configurations found for device: {}", *name);
    else
      log::warn(kPlatformTarget, "Could not enumerate supported configurations for device: {}", *name);
    // Ends the search at the matching device: the user gets an error naming it, not a recording
    // from some other microphone.
    return fail(fmt::format("No compatible input configuration found for device: {}", *name));
  }
  log::info(kPlatformTarget, "No matching input device found, trying default input device");
  if (auto d = default_with_config(host, false)) return *d;
  return fail(fmt::format("Device not found or no compatible configuration available: {}", wanted.name));
}

// Unlike find_input, this asks for the supported ranges first, so stereo F32 is preferred over the
// device's default. A match without a usable configuration does not end the search: later matches
// are tried, then the default output.
Result<PlatformDevice> find_output(AudioHost& host, const std::string& base, const AudioDevice& wanted,
                                   const std::vector<HostDevice>& outputs) {
  for (const auto& dev : outputs) {
    auto name = host.device_name(dev);
    if (!name) continue;
    log::info(kPlatformTarget, "Checking output device: {}", *name);
    if (name->find(base) == std::string::npos) continue;
    auto ranges = host.supported_output_configs(dev);
    if (ranges && !ranges->empty()) {
      auto [choice, rank] = choose_range(*ranges);
      if (rank == 0) log::info(kPlatformTarget, "Using stereo F32 output config: {}", describe(choice));
      return PlatformDevice{dev, choice};
    }
    if (ranges)
      log::warn(kPlatformTarget, "No supported output configurations found for device: {}", *name);
    else
      log::warn(kPlatformTarget, "Could not enumerate supported configurations for device: {}", *name);
    if (auto config = host.default_output_config(dev)) return PlatformDevice{dev, *config};
  }
  log::info(kPlatformTarget, "No matching output device found, trying default output device");
  if (auto d = default_with_config(host, true)) return *d;
  return fail(fmt::format("Device not found or no compatible configuration available: {}", wanted.name));
}

}  // namespace

std::vector<AudioDevice> list_platform_audio_devices(AudioHost& host) {
  log::debug(kPlatformTarget, "Using PulseAudio host for audio device enumeration");
  std::vector<AudioDevice> out;
  append_direction(host, true, "Failed to enumerate PulseAudio output devices", out);
  append_direction(host, false, "Failed to enumerate PulseAudio input devices", out);
  // Only when both directions came back empty is the host asked again, this time inputs first. A
  // list with entries from one direction is kept as it is.
  if (out.empty()) {
    log::debug(kPlatformTarget, "PulseAudio device enumeration failed or returned no devices, falling back to default host");
    append_direction(host, false, "Failed to enumerate input devices from default host", out);
    append_direction(host, true, "Failed to enumerate output devices from default host", out);
  }
  // Adds at most two entries, and none if the defaults are missing or have no readable name.
  if (out.empty()) {
    log::warn(kPlatformTarget, "No audio devices found, adding default devices only");
    if (auto d = host.default_input_device())
      if (auto name = host.device_name(*d)) out.push_back({*name, DeviceDirection::Input});
    if (auto d = host.default_output_device())
      if (auto name = host.device_name(*d)) out.push_back({*name, DeviceDirection::Output});
  }
  log::debug(kPlatformTarget, "Found {} PulseAudio audio devices", out.size());
  return out;
}

Result<std::vector<AudioDevice>> list_audio_devices(AudioHost& host) {
  auto list = list_platform_audio_devices(host);
  auto all = host.all_devices();
  // The extra endpoints are optional: if they cannot be read, the platform list alone is still a
  // success.
  if (!all) return list;
  for (const auto& dev : *all) {
    auto name = host.device_name(dev);
    if (!name) continue;
    // Compares names only, so an endpoint already listed as an input is not added again as an
    // output. Entries added by this loop count too, so a name repeated in `all` is added once.
    bool listed = std::any_of(list.begin(), list.end(), [&](const AudioDevice& d) { return d.name == *name; });
    if (!listed) list.push_back({*name, DeviceDirection::Output});
  }
  return list;
}

Result<AudioDevice> parse_audio_device_name(std::string_view text) {
  if (text::trim(text).empty()) return fail("Device name cannot be empty");
  auto lower = text::ascii_lower(text);
  for (auto [suffix, direction] : {std::pair<std::string_view, DeviceDirection>{"(input)", DeviceDirection::Input},
                                   {"(output)", DeviceDirection::Output}}) {
    // The trim also removes the space before the suffix: "USB Mic (input)" becomes "USB Mic" with
    // direction Input.
    if (ends_with(lower, suffix)) return AudioDevice{std::string(text::trim(strip_all(text, suffix))), direction};
  }
  return fail("Device type (input/output) not specified in the name");
}

Result<AudioDevice> default_input_device(AudioHost& host) {
  auto dev = host.default_input_device();
  if (!dev) return fail("No default input device found");
  auto name = host.device_name(*dev);
  if (!name) return name.error();
  return AudioDevice{*name, DeviceDirection::Input};
}

Result<AudioDevice> default_output_device(AudioHost& host) {
  // A failure here is not reported; the host is asked once more below, and only that second answer
  // produces an error.
  if (auto dev = host.default_output_device())
    if (auto name = host.device_name(*dev)) return AudioDevice{*name, DeviceDirection::Output};
  auto dev = host.default_output_device();
  if (!dev) return fail("No default output device found");
  auto name = host.device_name(*dev);
  if (!name) return name.error();
  return AudioDevice{*name, DeviceDirection::Output};
}

Result<PlatformDevice> find_platform_device(const AudioDevice& device, AudioHost& host) {
  // Here the suffix must include its leading space and be lowercase: "Speakers (output)" is
  // searched as "Speakers". A name without such a suffix is searched whole.
  std::string base = ends_with(device.name, " (input)")    ? strip_all(device.name, " (input)")
                     : ends_with(device.name, " (output)") ? strip_all(device.name, " (output)")
                                                           : device.name;
  log::info(kPlatformTarget, "Looking for PulseAudio device with base name: {}", base);
  // The device_type field selects the list to search; the suffix in the name has no say in it.
  auto all = device.device_type == DeviceDirection::Input ? host.input_devices() : host.output_devices();
  if (!all) return all.error();
  return device.device_type == DeviceDirection::Input ? find_input(host, base, device, *all)
                                                      : find_output(host, base, device, *all);
}

bool trigger_audio_permission(AudioHost& host) {
  constexpr std::string_view p = "[trigger_audio_permission] ";
  auto dev = host.default_input_device();
  if (!dev) {
    log::info(kTarget, "{}No default input device found - permission likely denied", p);
    return false;
  }
  auto config = host.default_input_config(*dev);
  if (!config) {
    log::info(kTarget, "{}Failed to get input config: {} - permission likely denied", p, config.error_text());
    return false;
  }
  // Keeps the device's own rate and channel count and changes only the sample format.
  StreamConfig test = *config;
  test.sample_format = SampleFormat::F32;
  // The samples are discarded; what counts is whether the stream can be built and started.
  auto stream = host.build_input_stream(
      *dev, test, [](std::span<const std::byte>) {},
      [](const std::string& e) { log::error(kTarget, "Error in audio stream: {}", e); });
  if (!stream) {
    log::info(kTarget, "{}Failed to build input stream: {} - permission likely denied", p, stream.error_text());
    return false;
  }
  if (auto played = (*stream)->play(); !played) {
    log::info(kTarget, "{}Failed to play stream: {} - permission likely denied", p, played.error_text());
    return false;
  }
  // Blocks the caller while the stream stays open. Errors the stream reports in this time are only
  // logged and do not change the result.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log::info(kTarget, "{}Stream played successfully - permission granted", p);
  return true;
}

}  // namespace vl::audio
