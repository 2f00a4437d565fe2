/*
 * Checks how many CPUs the process may use, from two limits: the control-group quota and the
 * thread's affinity mask. The quota tests write small fake proc and sys trees into a temporary
 * root and pass that root in, so the result does not depend on the machine. The affinity test
 * works on the real kernel mask, narrowing it on a separate thread and comparing the combined
 * count with the lower of mask and quota.
 */
#include "support/allowed_cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// A file-system root of its own: each entry is a path below it and the file's text.
struct FakeTree {
  const char* name;
  // Paths have no leading slash: joining an absolute path to the root would replace the root, and
  // the test would write to the real system.
  std::map<std::string, std::string> files;
  // The expected number of whole CPUs; empty means no limit was found, which differs from a limit
  // of one.
  std::optional<unsigned> quota;
};

// In a mountinfo line the fourth field is the folder of the hierarchy that is mounted and the
// fifth is where it is mounted; the file-system type follows the lone dash.
constexpr const char* kV2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Both v1 hierarchies have the type cgroup, so the controller has to be told from the options at
// the end of the line.
constexpr const char* kV1Mounts =
    "31 24 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "32 24 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";

TEST(AllowedCpus, cgroup_quota_is_the_least_whole_cpus_on_the_path_up_from_the_process_group) {
  // Quota divided by period is rounded down but never below one: 350000 / 100000 gives 3, and
  // 20000 / 100000 gives 1. Every group from the process's own up to the mount is considered and
  // the lowest limit wins, so 8 CPUs under a parent with 1.5 give 1. In the container case the
  // mounted folder /docker/abc is taken off the group path, which leaves cpu.max directly at the
  // mount point. The \040 in a mount point is the octal escape for a space.
  const std::vector<FakeTree> cases = {
      {"v2 quota on the process's own group",
       {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "200000 100000\n"}},
       2},
      {"v2 quota on a parent, none below",
       {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/user.slice/cpu.max", "350000 100000\n"},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}},
       3},
      {"v2 parent lower than the group",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/a/cpu.max", "150000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"}},
       1},
      {"v2 a quota below one CPU still allows one",
       {{"proc/self/cgroup", "0::/small\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/small/cpu.max", "20000 100000\n"}},
       1},
      {"v2 no quota anywhere",
       {{"proc/self/cgroup", "0::/a\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 unreadable quota text",
       {{"proc/self/cgroup", "0::/a\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/a/cpu.max", "lots 100000\n"}},
       std::nullopt},
      {"v2 a group mounted from inside the hierarchy (a container's view)",
       {{"proc/self/cgroup", "0::/docker/abc\n"},
        {"proc/self/mountinfo", "30 24 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v2 a mount point with an escaped space",
       {{"proc/self/cgroup", "0::/g\n"},
        {"proc/self/mountinfo", "30 24 0:26 / /run/my\\040groups rw - cgroup2 none rw\n"},
        {"run/my groups/g/cpu.max", "300000 100000\n"}},
       3},
      {"v2 without a mount table, at the usual place",
       {{"proc/self/cgroup", "0::/g\n"}, {"sys/fs/cgroup/g/cpu.max", "500000 100000\n"}},
       5},
      {"v1 cpu controller quota over period",
       {{"proc/self/cgroup", "5:memory:/job\n4:cpu,cpuacct:/job\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 a quota of -1 is no limit",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 the memory hierarchy's files are not read",
       {{"proc/self/cgroup", "5:memory:/job\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 without a mount table, at the usual place",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       2},
      {"both hierarchies: the lower limit",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/job\n0::/job\n"},
        {"proc/self/mountinfo", std::string(kV1Mounts) + "33 24 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "600000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/job/cpu.max", "200000 100000\n"}},
       2},
      {"no control-group file", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new root for each case, so that quota files from an earlier one cannot lower a later
    // result.
    vl::test::TempDir root;
    for (const auto& [path, text] : c.files) {
      // An output stream does not create missing folders, and its failure to open would go
      // unnoticed here.
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << text;
    }
    // The root argument replaces the real file-system root; the case with no files therefore sees
    // an empty folder.
    EXPECT_EQ(vl::cgroup_cpu_quota(root.path()), c.quota) << c.name;
  }
}

// sched_setaffinity(0, ...) sets the calling thread's mask, which is what a pool made on that
// thread (or a process under taskset) sees.
TEST(AllowedCpus, counts_the_cpus_the_affinity_mask_allows) {
  const auto all = vl::affinity_cpus();
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(vl::allowed_cpus(), 1u);
  // A quota can only lower the count, so the mask is the upper bound.
  EXPECT_LE(vl::allowed_cpus(), *all);

  // The mask belongs to a thread, so narrowing it on a thread of its own leaves the test runner's
  // mask as it was. The jthread joins when the test's scope ends, so its expectations are reported
  // within this test.
  std::jthread pinned([] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // Collects the CPU numbers really allowed. CPU 0 need not be among them, and a mask with no
    // permitted CPU is rejected by the kernel.
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
      // With a single CPU available the second size cannot be tried and is skipped.
      if (cpus.size() < want) continue;
      cpu_set_t set;
      CPU_ZERO(&set);
      // Takes the first allowed CPUs, so on a mask of 4, 5 and 6 a wish for two sets 4 and 5.
      for (std::size_t k = 0; k < want; ++k) CPU_SET(cpus[k], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      EXPECT_EQ(vl::affinity_cpus(), static_cast<unsigned>(want));
      // The machine running the test may have a quota of its own, so the expected count is the
      // lower of that and the mask; without a quota the mask alone decides.
      EXPECT_EQ(vl::allowed_cpus(), std::min<unsigned>(static_cast<unsigned>(want), vl::cgroup_cpu_quota().value_or(want)));
    }
  });
}

}  // namespace
