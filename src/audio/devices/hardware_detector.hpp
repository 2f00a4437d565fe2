#pragma once
// The machine's capabilities, worked out once per process from the processor count, the
// environment and the presence of GPU runtime files. Never loads a GPU library; never fails.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vl::audio {

enum class GpuType { None, Metal, Cuda, Vulkan, OpenCL };
enum class PerformanceTier { Low, Medium, High, Ultra };

struct HardwareProfile {
  std::uint8_t cpu_cores = 4;
  bool has_gpu_acceleration = false;
  GpuType gpu_type = GpuType::None;
  std::uint8_t memory_gb = 8;
  PerformanceTier performance_tier = PerformanceTier::Low;

  bool operator==(const HardwareProfile&) const = default;
};

std::string_view gpu_type_name(GpuType t);
std::string_view performance_tier_name(PerformanceTier t);
// "HardwareProfile { cpu_cores: 8, has_gpu_acceleration: true, gpu_type: Vulkan, ... }"
std::string describe(const HardwareProfile& profile);

// What detection reads; the defaults read the real process environment and file system.
struct HardwareProbe {
  std::function<std::optional<unsigned>()> parallelism;
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<bool(const std::filesystem::path&)> exists;
};
HardwareProbe system_probe();

// Runs the detection and logs the result. Only the profile slot and tests call it directly.
HardwareProfile detect_hardware_profile(const HardwareProbe& probe = system_probe());

// The process's profile, detected on the first call (other first callers wait for it).
const HardwareProfile& hardware_profile();

// Whether <dir>/System32/vulkan-1.dll exists.
bool vulkan_runtime_present(const std::string& dir, const HardwareProbe& probe = system_probe());

}  // namespace vl::audio
