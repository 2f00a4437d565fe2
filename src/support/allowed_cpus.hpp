#pragma once
// How many CPUs this process may keep busy at once, for sizing thread pools and engine threads:
// the CPUs its affinity mask allows, lowered by the CPU quota of its own control group (v2
// "cpu.max", or v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us") or of any group above it.
// Depends on the C library and the standard library only, so that helper programs can build it in.
#include <filesystem>
#include <optional>

namespace vl {

// At least 1. Reads the calling thread's affinity (a process started under `taskset` has it on
// every thread) and the control-group files afresh on each call; safe from any thread.
unsigned allowed_cpus();

// The CPUs the calling thread's affinity mask allows; none when the system does not say.
std::optional<unsigned> affinity_cpus();

// The smallest whole-CPU quota (at least 1) on the path from this process's control group up to
// the top of its hierarchy, read below `root` (the file-system root; tests give a folder of their
// own): the group comes from root/proc/self/cgroup, where each hierarchy is mounted from
// root/proc/self/mountinfo (the usual places when that file is missing). None when no group on
// the path sets a quota or nothing can be read.
std::optional<unsigned> cgroup_cpu_quota(const std::filesystem::path& root = "/");

}  // namespace vl
