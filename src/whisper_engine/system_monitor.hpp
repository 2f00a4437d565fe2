#pragma once
// The machine's memory and processor load as last measured, the fixed limits parallel
// transcription keeps to, and the number of Whisper workers the machine can carry (1 to 4).
// Figures change only on refresh(); every other call reads the last refresh. Safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::whisper_engine {

struct SystemReading {
  std::uint64_t total_memory = 0;      // bytes
  std::uint64_t available_memory = 0;  // bytes
  std::vector<float> cpu_usage;        // per logical processor, percent since the previous refresh
};

// Where readings come from: /proc on Linux; tests install fixed figures.
class SystemInfoSource {
 public:
  virtual ~SystemInfoSource() = default;
  virtual void refresh_all(SystemReading& reading) = 0;  // memory and processors
  virtual void refresh_cpu(SystemReading& reading) = 0;  // processors only
};
std::unique_ptr<SystemInfoSource> proc_system_info();

struct ResourceLimits {
  std::uint64_t memory_per_worker_mb = 512;
  float memory_limit_percent = 70.0f;
  float cpu_limit_percent = 80.0f;
  float temperature_limit_celsius = 85.0f;
};

struct SystemResources {
  float memory_used_percent = 0;
  float cpu_usage_percent = 0;
  std::optional<float> cpu_temperature_celsius;  // never measured here
  std::uint64_t available_memory_mb = 0;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t cpu_cores = 0;

  bool operator==(const SystemResources&) const = default;
};
nlohmann::ordered_json to_json(const SystemResources& r);

struct ResourceConstraintStatus {
  bool can_proceed = true;
  bool memory_ok = true;
  bool cpu_ok = true;
  bool temperature_ok = true;
  std::vector<std::string> warnings;

  // "Memory usage too high", "CPU temperature too high" or "CPU usage too high", in that order.
  std::optional<std::string> violation_reason() const;
};
nlohmann::ordered_json to_json(const ResourceConstraintStatus& s);

class SystemMonitor {
 public:
  // Takes a full reading and refreshes it once more at once.
  explicit SystemMonitor(std::unique_ptr<SystemInfoSource> source = proc_system_info());

  // A full refresh, 200 ms, then the processors again; holds the figures' write lock meanwhile.
  void refresh();
  Result<SystemResources> get_current_resources() const;
  Result<ResourceConstraintStatus> check_resource_constraints() const;
  // min(70 % of available MB / 512, processors), at least 1, at most 4.
  Result<std::uint64_t> calculate_optimal_workers() const;
  const ResourceLimits& limits() const { return limits_; }

 private:
  std::unique_ptr<SystemInfoSource> source_;
  mutable std::shared_mutex mutex_;
  SystemReading reading_;
  const ResourceLimits limits_;
  const bool monitoring_enabled_ = true;
};

}  // namespace vl::whisper_engine
