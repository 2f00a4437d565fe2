/*
 * Guesses how an audio endpoint is connected from known substrings in its name, and turns to the
 * length of one buffer only when none of them matches. The checks run in a fixed order and the
 * first hit returns, so a name that fits several groups gets the answer of the earliest one.
 * Moving a check or a pattern between groups can therefore change results.
 */
#include "audio/devices/device_detection.hpp"

#include <array>
#include <string>

#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::device_detection";

constexpr std::array kTier1{std::string_view("airpods"), std::string_view("airpods pro"), std::string_view("airpods max")};
constexpr std::array kTier2{std::string_view("bluetooth"),   std::string_view("wh-1000xm"),          std::string_view("quietcomfort"),
                            std::string_view("freebuds"),    std::string_view("galaxy buds"),        std::string_view("surface headphones"),
                            std::string_view("beats"),       std::string_view("jabra"),              std::string_view("plantronics")};
// The space on one side keeps "bt" inside a word from matching: "BT Speaker" is a hit, "subtle" is
// not.
constexpr std::array kTier3{std::string_view("bt "), std::string_view(" bt"), std::string_view("wireless")};
constexpr std::array kVirtual{std::string_view("blackhole"), std::string_view("vb-audio"), std::string_view("virtual"),
                              std::string_view("loopback"), std::string_view("monitor")};

// Returns the first pattern, in array order, found anywhere in `lower`. An empty view means no
// match, so the arrays must not hold an empty pattern: it would be found in every name and hide
// the entries after it.
template <std::size_t N>
std::string_view first_in(const std::string& lower, const std::array<std::string_view, N>& patterns) {
  for (auto p : patterns)
    if (lower.find(p) != std::string::npos) return p;
  return {};
}

}  // namespace

AudioDeviceKind detect_device_type(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate) {
  log::info(kTarget, "🔍 Detecting device type for: '{}'", name);
  std::string lower(name);
  // Only ASCII letters change, which is enough because the patterns are lowercase ASCII. The log
  // lines keep the original spelling.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view p) { return lower.find(p) != std::string::npos; };

  // Names as Windows-style and Bluetooth stacks spell their endpoints.
  if (lower.starts_with("bluetooth audio")) {
    log::info(kTarget, "✅ Bluetooth Audio prefix detected for '{}'", name);
    return AudioDeviceKind::Bluetooth;
  }
  if (has("bluetooth hands-free")) {
    log::info(kTarget, "✅ Bluetooth Hands-Free detected for '{}'", name);
    return AudioDeviceKind::Bluetooth;
  }
  if (has("bluetooth stereo")) {
    log::info(kTarget, "✅ Bluetooth Stereo detected for '{}'", name);
    return AudioDeviceKind::Bluetooth;
  }
  // Has to come before the tier lists: "Jabra USB Audio" is Wired here, while "jabra" in tier 2
  // would make it Bluetooth.
  if (has("usb audio")) {
    log::info(kTarget, "✅ USB Audio detected for '{}'", name);
    return AudioDeviceKind::Wired;
  }
  if (has("realtek") || has("conexant")) {
    log::info(kTarget, "✅ Built-in audio detected for '{}'", name);
    return AudioDeviceKind::Wired;
  }

  if (auto p = first_in(lower, kTier1); !p.empty()) {
    log::info(kTarget, "🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", name, p);
    return AudioDeviceKind::Bluetooth;
  }
  if (auto p = first_in(lower, kTier2); !p.empty()) {
    log::info(kTarget, "🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", name, p);
    return AudioDeviceKind::Bluetooth;
  }
  if (auto p = first_in(lower, kTier3); !p.empty()) {
    log::warn(kTarget, "⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence", name, p);
    return AudioDeviceKind::Bluetooth;
  }
  // Reached only after the Bluetooth tiers, so "Wireless Monitor" has already returned as
  // Bluetooth.
  if (auto p = first_in(lower, kVirtual); !p.empty()) {
    log::info(kTarget, "🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired", name, p);
    return AudioDeviceKind::Wired;
  }

  // Zero in either figure means there is nothing to judge by, and a zero rate must not reach the
  // division. 4096 frames at 48000 Hz last 85.33 ms, so Bluetooth; 512 last 10.67 ms, so Wired.
  // 1024 last 21.33 ms, within the undecided band from 20 to 50 ms, and end as Unknown.
  if (buffer_size != 0 && sample_rate != 0) {
    double latency = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
    if (latency > 50.0) {
      log::warn(kTarget, "⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})", latency, buffer_size,
                sample_rate);
      log::warn(kTarget, "   Treating as Bluetooth device (buffer size heuristic)");
      return AudioDeviceKind::Bluetooth;
    }
    if (latency < 20.0) {
      log::debug(kTarget, "✓ Low buffer latency: {:.2f}ms - likely wired device", latency);
      return AudioDeviceKind::Wired;
    }
    log::debug(kTarget, "⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size", latency);
  }
  log::warn(kTarget, "⚠️ Could not determine device type for '{}', using conservative (Bluetooth-like) settings", name);
  return AudioDeviceKind::Unknown;
}

}  // namespace vl::audio
