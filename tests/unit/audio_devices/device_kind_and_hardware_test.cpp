/*
 * Checks two classifiers against tables: the kind of an audio device, judged from its name and
 * then from its buffer latency, and the hardware profile, judged from core count, environment and
 * files. The profile tests don't look at the real machine. They pass in a set of three functions,
 * built from each row by a helper, so a row fully decides its own result. The last test is the
 * exception and reads the shared profile of the running process.
 */
#include <gtest/gtest.h>

#include <map>

#include "audio/devices/device_detection.hpp"
#include "audio/devices/hardware_detector.hpp"
#include "support/allowed_cpus.hpp"

namespace vl::audio {
namespace {

TEST(DetectDeviceType, names_decide_before_buffer_latency) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    AudioDeviceKind kind;
  };
  // The rates are picked so that latency would give another answer than the name. At 48000 a
  // 512-frame buffer lasts 10.7 ms, which alone means Wired, so a Bluetooth result there must come
  // from the name. At 8000 it lasts 64 ms, which alone means Bluetooth. "Subtle Mic" holds the
  // letters "bt" inside a word and must not match. The last two rows sit on the limits, which both
  // belong to Unknown, as does a rate of 0.
  const Case cases[] = {
      {"Headset (Bluetooth Hands-Free Audio)", 48000, AudioDeviceKind::Bluetooth},
      {"Headphones (WH-1000XM4 Stereo)", 48000, AudioDeviceKind::Bluetooth},
      {"Bluetooth Audio Renderer", 48000, AudioDeviceKind::Bluetooth},
      {"Speakers (Realtek(R) Audio)", 8000, AudioDeviceKind::Wired},
      {"Jabra Link 380 (USB Audio)", 8000, AudioDeviceKind::Wired},
      {"CABLE Output (VB-Audio Virtual Cable)", 8000, AudioDeviceKind::Wired},
      {"Monitor of MeetSink", 8000, AudioDeviceKind::Wired},
      {"BT Headset", 48000, AudioDeviceKind::Bluetooth},
      {"Mic BT", 48000, AudioDeviceKind::Bluetooth},
      {"Subtle Mic", 16000, AudioDeviceKind::Unknown},
      {"Microphone Array (Intel Smart Sound)", 48000, AudioDeviceKind::Wired},
      {"Microphone Array (Intel Smart Sound)", 16000, AudioDeviceKind::Unknown},
      {"Microphone Array (Intel Smart Sound)", 8000, AudioDeviceKind::Bluetooth},
      {"Microphone Array (Intel Smart Sound)", 0, AudioDeviceKind::Unknown},
      {"Mic", 10240, AudioDeviceKind::Unknown},  // exactly 50 ms
      {"Mic", 25600, AudioDeviceKind::Unknown},  // exactly 20 ms
  };
  for (const auto& c : cases) EXPECT_EQ(detect_device_type(c.name, 512, c.rate), c.kind) << c.name << " @ " << c.rate;
}

// Turns one table row into the three functions the detector asks: core count, environment
// variable, file existence. The lambdas capture copies, so the probe stays valid after the row's
// temporaries are gone.
HardwareProbe probe(unsigned cores, std::map<std::string, std::string> env, std::set<std::string> files = {}) {
  return {[cores] { return std::optional<unsigned>(cores); },
          [env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            // An unset variable gives nullopt, while one set to "" gives an empty string. The
            // CUDA_PATH row with "" depends on that difference and still expects Cuda.
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
          },
          [files](const std::filesystem::path& p) { return files.count(p.string()) > 0; }};
}

TEST(HardwareProfile, gpu_rules_memory_figure_and_tiers) {
  struct Case {
    unsigned cores;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    GpuType gpu;
    std::uint8_t memory;
    PerformanceTier tier;
  };
  // The memory figure falls back to 8 when the text is no plain number or doesn't fit the 8-bit
  // field, as with 256. A leading plus and leading zeros are accepted. Cores and memory move the
  // tier within one GPU type: Cuda with 16 GB is Ultra at 8 cores but High at 7.
  const Case cases[] = {
      {16, {}, {}, GpuType::None, 8, PerformanceTier::Low},
      {8, {{"CUDA_PATH", ""}}, {}, GpuType::Cuda, 8, PerformanceTier::High},
      {8, {{"CUDA_PATH", "/c"}, {"VULKAN_SDK", "/v"}, {"MEMORY_GB", "16"}}, {}, GpuType::Cuda, 16, PerformanceTier::Ultra},
      {7, {{"CUDA_HOME", "/c"}, {"MEMORY_GB", "16"}}, {}, GpuType::Cuda, 16, PerformanceTier::High},
      {6, {{"MEMORY_GB", "+12"}}, {"/usr/lib/libvulkan.so"}, GpuType::Vulkan, 12, PerformanceTier::High},
      {6, {{"SystemRoot", "D:\\Win"}}, {"D:\\Win/System32/vulkan-1.dll"}, GpuType::Vulkan, 8, PerformanceTier::Medium},
      {6, {{"SystemRoot", "D:\\Win"}}, {}, GpuType::None, 8, PerformanceTier::Low},
      {8, {{"MEMORY_GB", "256"}}, {}, GpuType::None, 8, PerformanceTier::Low},
      {8, {{"MEMORY_GB", "-4"}}, {}, GpuType::None, 8, PerformanceTier::Low},
      {8, {{"MEMORY_GB", " 12"}}, {}, GpuType::None, 8, PerformanceTier::Low},
      {8, {{"MEMORY_GB", "12GB"}}, {}, GpuType::None, 8, PerformanceTier::Low},
      {8, {{"MEMORY_GB", "16"}}, {}, GpuType::None, 16, PerformanceTier::Medium},
      {8, {{"MEMORY_GB", "0016"}}, {}, GpuType::None, 16, PerformanceTier::Medium},
      {8, {{"MEMORY_GB", "+0"}}, {}, GpuType::None, 0, PerformanceTier::Low},
      {8, {{"MEMORY_GB", "+"}}, {}, GpuType::None, 8, PerformanceTier::Low},
      {8, {{"MEMORY_GB", "99999999999"}}, {}, GpuType::None, 8, PerformanceTier::Low},
      {300, {}, {"/usr/local/cuda"}, GpuType::Cuda, 8, PerformanceTier::High},
      // A value that is not text leaves the variable unset.
      {8, {{"CUDA_PATH", "\xff"}, {"VULKAN_SDK", ""}}, {}, GpuType::Vulkan, 8, PerformanceTier::Medium},
      {8, {{"SystemRoot", "D:\\W\xff"}}, {"D:\\W\xff/System32/vulkan-1.dll"}, GpuType::None, 8, PerformanceTier::Low},
  };
  for (const auto& c : cases) {
    auto p = detect_hardware_profile(probe(c.cores, c.env, c.files));
    EXPECT_EQ(p.gpu_type, c.gpu) << describe(p);
    EXPECT_EQ(p.has_gpu_acceleration, c.gpu != GpuType::None);
    EXPECT_EQ(p.memory_gb, c.memory) << describe(p);
    EXPECT_EQ(p.performance_tier, c.tier) << describe(p);
    // The core count is capped, not wrapped: the row with 300 cores must give 255.
    EXPECT_EQ(p.cpu_cores, std::min(c.cores, 255u));
  }
}

TEST(HardwareProfile, unknown_core_count_is_four_and_text_form_names_fields) {
  // A probe that knows nothing, to show the fallbacks of 4 cores and 8 GB.
  auto p = detect_hardware_profile({[] { return std::optional<unsigned>(); },
                                    [](const char*) { return std::optional<std::string>(); },
                                    [](const std::filesystem::path&) { return false; }});
  EXPECT_EQ(p.cpu_cores, 4);
  EXPECT_EQ(describe(p),
            "HardwareProfile { cpu_cores: 4, has_gpu_acceleration: false, gpu_type: None, memory_gb: 8, "
            "performance_tier: Low }");
}

TEST(HardwareProfile, process_profile_counts_the_cpus_this_process_may_use) {
  const auto& p = hardware_profile();
  // Comparing addresses shows that both calls hand out the same object, not two equal profiles.
  EXPECT_EQ(&p, &hardware_profile());
  EXPECT_EQ(p.cpu_cores, std::min(allowed_cpus(), 255u));
}

}  // namespace
}  // namespace vl::audio
