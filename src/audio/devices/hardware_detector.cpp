/*
 * Estimates how powerful the machine is from its CPU count, a memory figure and signs of a GPU
 * runtime, and condenses that into a performance tier. Everything is read through a HardwareProbe,
 * so detection can run on substituted answers. The GPU is judged by environment variables and
 * files alone, without loading a driver. hardware_profile() runs the detection once and shares the
 * result.
 */
#include "audio/devices/hardware_detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "support/allowed_cpus.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::hardware_detector";

// Digits only with an optional leading "+", 0..255; anything else is 8.
std::uint8_t memory_figure(const std::optional<std::string>& value) {
  if (!value) return 8;
  std::string_view v = *value;
  // "+16" gives 16, while "16GB", "256" and a lone "+" all give 8.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 8;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 8;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 255) return 8;  // checked per digit, so a long value cannot overflow; leading zeros add nothing
  }
  return static_cast<std::uint8_t>(n);
}

}  // namespace

HardwareProbe system_probe() {
  return {[] { return std::optional<unsigned>(allowed_cpus()); },
          [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
          },
          [](const std::filesystem::path& p) {
            // With an error code, exists() returns false for a path it cannot examine instead of
            // throwing.
            std::error_code ec;
            return std::filesystem::exists(p, ec);
          }};
}

std::string_view gpu_type_name(GpuType t) {
  switch (t) {
    case GpuType::None: return "None";
    case GpuType::Metal: return "Metal";
    case GpuType::Cuda: return "Cuda";
    case GpuType::Vulkan: return "Vulkan";
    case GpuType::OpenCL: return "OpenCL";
  }
  return "None";
}

std::string_view performance_tier_name(PerformanceTier t) {
  switch (t) {
    case PerformanceTier::Low: return "Low";
    case PerformanceTier::Medium: return "Medium";
    case PerformanceTier::High: return "High";
    case PerformanceTier::Ultra: return "Ultra";
  }
  return "Low";
}

std::string describe(const HardwareProfile& p) {
  return fmt::format(
      "HardwareProfile {{ cpu_cores: {}, has_gpu_acceleration: {}, gpu_type: {}, memory_gb: {}, performance_tier: {} }}",
      p.cpu_cores, p.has_gpu_acceleration, gpu_type_name(p.gpu_type), p.memory_gb,
      performance_tier_name(p.performance_tier));
}

bool vulkan_runtime_present(const std::string& dir, const HardwareProbe& probe) {
  return probe.exists(std::filesystem::path(dir) / "System32" / "vulkan-1.dll");
}

HardwareProfile detect_hardware_profile(const HardwareProbe& probe) {
  HardwareProfile p;
  auto cores = probe.parallelism();
  // Capped before the cast, since 256 would wrap to 0 in eight bits. An unknown count is taken as
  // 4.
  p.cpu_cores = cores ? static_cast<std::uint8_t>(std::min(*cores, 255u)) : 4;

  // A variable counts only when its value is text (an empty one too).
  auto text_env = [&](const char* name) {
    auto v = probe.env(name);
    return v && text::is_valid_utf8(*v) ? v : std::nullopt;
  };
  auto set = [&](const char* name) { return text_env(name).has_value(); };
  auto windows_vulkan = [&](const char* name) {
    auto v = text_env(name);
    return v && vulkan_runtime_present(*v, probe);
  };
  // CUDA is tested first, so a machine with signs of both is Cuda. The || chains stop at the first
  // sign found. If nothing matches, gpu_type keeps its initial value.
  if (set("CUDA_PATH") || set("CUDA_HOME") || probe.exists("/usr/local/cuda")) p.gpu_type = GpuType::Cuda;
  else if (set("VULKAN_SDK") || probe.exists("/usr/lib/x86_64-linux-gnu/libvulkan.so") ||
           probe.exists("/usr/lib/libvulkan.so") || windows_vulkan("SystemRoot") || windows_vulkan("WINDIR") ||
           vulkan_runtime_present("C:\\Windows", probe))
    p.gpu_type = GpuType::Vulkan;
  p.has_gpu_acceleration = p.gpu_type != GpuType::None;
  p.memory_gb = memory_figure(probe.env("MEMORY_GB"));

  // The same machine lands in different tiers by GPU. With 8 cores and 16 GB, None gives Medium,
  // Cuda Ultra and Vulkan High. When MEMORY_GB is unset the figure is 8, below every limit here,
  // so the tiers are Low, High and Medium whatever the core count.
  switch (p.gpu_type) {
    case GpuType::None:
      p.performance_tier = p.cpu_cores >= 8 && p.memory_gb >= 16 ? PerformanceTier::Medium : PerformanceTier::Low;
      break;
    case GpuType::Cuda:
      p.performance_tier = p.memory_gb >= 16 && p.cpu_cores >= 8 ? PerformanceTier::Ultra : PerformanceTier::High;
      break;
    default:
      p.performance_tier = p.memory_gb >= 12 && p.cpu_cores >= 6 ? PerformanceTier::High : PerformanceTier::Medium;
      break;
  }
  log::info(kTarget, "Detected hardware profile: {}", describe(p));
  return p;
}

const HardwareProfile& hardware_profile() {
  // A static local is initialized once, even when several threads arrive together. Later changes
  // to the environment are not noticed until the process restarts.
  static const HardwareProfile profile = detect_hardware_profile();
  return profile;
}

}  // namespace vl::audio
