/*
 * Reads memory and processor counters from /proc and turns them into percentages, limit checks and
 * a worker count. refresh() updates the stored reading under the write lock;
 * get_current_resources() derives its figures from that reading under the read lock, and the limit
 * check and the worker count both build on those figures. Processor load is a difference between
 * two counter readings, so the source keeps the previous counters and needs two refreshes before
 * it can report any load.
 */
#include "whisper_engine/system_monitor.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "runtime/clock.hpp"
#include "support/log.hpp"

namespace vl::whisper_engine {
namespace {

constexpr const char* kTarget = "app_lib::whisper_engine::system_monitor";

// Processor times from /proc/stat; usage is the busy share between two readings.
class ProcSystemInfo final : public SystemInfoSource {
 public:
  void refresh_all(SystemReading& r) override {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
      // Swallows the rest of the line, so the next key is read from the start of a line whether or
      // not this one had a unit.
      std::getline(in, unit);
      // The kernel gives these values in kB, while the reading holds bytes.
      if (key == "MemTotal:") r.total_memory = value * 1024;
      else if (key == "MemAvailable:") r.available_memory = value * 1024;
    }
    refresh_cpu(r);
  }

  void refresh_cpu(SystemReading& r) override {
    std::ifstream in("/proc/stat");
    std::string line;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> now;  // busy, total
    while (std::getline(in, line)) {
      // Keeps the per-processor lines such as "cpu0" and skips the leading "cpu " line, which is
      // the sum of them all and would count as an extra processor.
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
      std::istringstream fields(line.substr(line.find(' ')));
      std::uint64_t v[8] = {};
      for (auto& x : v) fields >> x;
      // The fourth and fifth counters are idle time and time waiting for I/O; both count as not
      // busy.
      const std::uint64_t idle = v[3] + v[4];
      std::uint64_t total = 0;
      for (auto x : v) total += x;
      now.emplace_back(total - idle, total);
    }
    r.cpu_usage.assign(now.size(), 0.0f);
    // A processor without an earlier reading keeps 0, as all do on the first call. Otherwise, if
    // busy time grew by 30 ticks and total time by 120, usage is 25 %. Two readings within the
    // same tick give a total of 0, which must not be divided by.
    for (std::size_t i = 0; i < now.size() && i < last_.size(); ++i) {
      const auto busy = now[i].first - last_[i].first, total = now[i].second - last_[i].second;
      r.cpu_usage[i] = total ? 100.0f * static_cast<float>(busy) / static_cast<float>(total) : 0.0f;
    }
    last_ = std::move(now);
  }

 private:
  // Busy and total ticks per processor from the previous call, matched by position.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> last_;
};

// JSON has no NaN or infinity, so such a figure, for example a share of zero total memory, is
// written as null.
nlohmann::ordered_json finite(float v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); }

}  // namespace

std::unique_ptr<SystemInfoSource> proc_system_info() { return std::make_unique<ProcSystemInfo>(); }

nlohmann::ordered_json to_json(const SystemResources& r) {
  nlohmann::ordered_json j;
  j["memory_used_percent"] = finite(r.memory_used_percent);
  j["cpu_usage_percent"] = finite(r.cpu_usage_percent);
  j["cpu_temperature_celsius"] = r.cpu_temperature_celsius ? finite(*r.cpu_temperature_celsius) : nullptr;
  j["available_memory_mb"] = r.available_memory_mb;
  j["total_memory_mb"] = r.total_memory_mb;
  j["cpu_cores"] = r.cpu_cores;
  return j;
}

nlohmann::ordered_json to_json(const ResourceConstraintStatus& s) {
  nlohmann::ordered_json j;
  j["can_proceed"] = s.can_proceed;
  j["memory_ok"] = s.memory_ok;
  j["cpu_ok"] = s.cpu_ok;
  j["temperature_ok"] = s.temperature_ok;
  j["warnings"] = s.warnings;
  return j;
}

// Names just the first violation by priority, with temperature ahead of processor load; the
// warnings list holds every one.
std::optional<std::string> ResourceConstraintStatus::violation_reason() const {
  if (!memory_ok) return "Memory usage too high";
  if (!temperature_ok) return "CPU temperature too high";
  if (!cpu_ok) return "CPU usage too high";
  return std::nullopt;
}

SystemMonitor::SystemMonitor(std::unique_ptr<SystemInfoSource> source) : source_(std::move(source)) {
  log::info(kTarget, "Initializing system monitor");
  // The first refresh only stores the starting counters; the second has something to compare them
  // with.
  source_->refresh_all(reading_);
  source_->refresh_all(reading_);
}

void SystemMonitor::refresh() {
  if (!monitoring_enabled_) return;
  std::unique_lock lock(mutex_);
  source_->refresh_all(reading_);
  // refresh_all() has just reset the baseline, so the pause sets the span that the following
  // processor reading covers. Without it the two readings would lie too close together to give a
  // meaningful load.
  rt::default_clock().sleep_for(std::chrono::milliseconds(200));
  source_->refresh_cpu(reading_);
}

Result<SystemResources> SystemMonitor::get_current_resources() const {
  std::shared_lock lock(mutex_);
  const std::uint64_t total = reading_.total_memory, available = reading_.available_memory;
  // The min keeps the unsigned subtraction from wrapping if more memory is reported available than
  // exists; used is then 0.
  const std::uint64_t used = total - std::min(total, available);
  SystemResources r;
  r.memory_used_percent = static_cast<float>(used) / static_cast<float>(total) * 100.0f;
  float sum = 0.0f;
  for (float u : reading_.cpu_usage) sum += u;
  // A plain average over the processors: one at 100 % and three idle give 25 %.
  r.cpu_usage_percent = sum / static_cast<float>(reading_.cpu_usage.size());
  r.available_memory_mb = (total - used) >> 20;
  r.total_memory_mb = total >> 20;
  r.cpu_cores = reading_.cpu_usage.size();
  log::debug(kTarget, "Current resources: Memory: {:.1f}%, CPU: {:.1f}%, Temp: {}°C", r.memory_used_percent,
             r.cpu_usage_percent, "None");
  return r;
}

Result<ResourceConstraintStatus> SystemMonitor::check_resource_constraints() const {
  auto r = get_current_resources();
  if (!r) return r.error();
  ResourceConstraintStatus s;
  // Each limit is tested on its own, so several warnings can add up in one status. The comparison
  // is strict: usage exactly at the limit still passes.
  if (r->memory_used_percent > limits_.memory_limit_percent) {
    s.can_proceed = s.memory_ok = false;
    s.warnings.push_back(fmt::format("Memory usage too high: {:.1f}% > {:.1f}%", r->memory_used_percent,
                                     limits_.memory_limit_percent));
    log::warn(kTarget, "Memory constraint violated: {:.1f}%", r->memory_used_percent);
  }
  if (r->cpu_usage_percent > limits_.cpu_limit_percent) {
    s.can_proceed = s.cpu_ok = false;
    s.warnings.push_back(
        fmt::format("CPU usage too high: {:.1f}% > {:.1f}%", r->cpu_usage_percent, limits_.cpu_limit_percent));
    log::warn(kTarget, "CPU constraint violated: {:.1f}%", r->cpu_usage_percent);
  }
  // A missing temperature counts as within the limit.
  if (r->cpu_temperature_celsius && *r->cpu_temperature_celsius > limits_.temperature_limit_celsius) {
    s.can_proceed = s.temperature_ok = false;
    s.warnings.push_back(fmt::format("CPU temperature too high: {:.1f}°C > {:.1f}°C", *r->cpu_temperature_celsius,
                                     limits_.temperature_limit_celsius));
    log::warn(kTarget, "Temperature constraint violated: {:.1f}°C", *r->cpu_temperature_celsius);
  }
  return s;
}

Result<std::uint64_t> SystemMonitor::calculate_optimal_workers() const {
  auto r = get_current_resources();
  if (!r) return r.error();
  // With 2000 MB available this is 0.7 * 2000 / 512, about 2.73, which is cut down to 2 workers.
  const float by_memory_f = (limits_.memory_limit_percent / 100.0f) * static_cast<float>(r->available_memory_mb) /
                            static_cast<float>(limits_.memory_per_worker_mb);
  // Converting a float that does not fit the integer type is undefined behaviour, so NaN, negative
  // and too large values are settled before the cast.
  std::uint64_t by_memory = 0;
  if (std::isnan(by_memory_f) || by_memory_f <= 0.0f) by_memory = 0;
  else if (by_memory_f >= 18446744073709551616.0f) by_memory = std::numeric_limits<std::uint64_t>::max();
  else by_memory = static_cast<std::uint64_t>(by_memory_f);
  std::uint64_t count = std::min(by_memory, r->cpu_cores);
  // The floor of 1 lets work go on, one worker at a time, even when memory allows for none. At the
  // other end, room for 10 workers on 8 processors still gives 4.
  count = std::min<std::uint64_t>(std::max<std::uint64_t>(count, 1), 4);
  log::info(kTarget, "Calculated safe worker count: {} (memory: {}, cpu: {}, capped at 4)", count, by_memory,
            r->cpu_cores);
  return count;
}

}  // namespace vl::whisper_engine
