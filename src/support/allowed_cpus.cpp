/*
 * Finds how many CPUs the process may use: the smaller of its scheduler affinity and its cgroup
 * CPU quota, and at least 1. For the quota it reads the process's group paths, uses the mount
 * table to turn them into directories, and takes the smallest limit between the mount's top and
 * the group. A file that is absent or malformed yields no value, which means no limit from that
 * source. The files are looked up below a given root, while affinity is asked of the running
 * kernel.
 */
#include "support/allowed_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vl {
namespace {

namespace fs = std::filesystem;

// Joining an absolute path with "/" would discard `root`, so the leading slash is dropped first.
fs::path under(const fs::path& root, const fs::path& absolute) { return root / absolute.relative_path(); }

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a,,b" gives
// three, and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(by, from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// The whole text must be a number; "max" or a trailing space gives none.
std::optional<long long> number(std::string_view text) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Rounds down but never to zero: a quota of 250000 over 100000 gives 2, and 50000 over 100000
// gives 1. Callers must have checked that the period is positive.
unsigned whole_cpus(long long quota, long long period) {
  return static_cast<unsigned>(std::max<long long>(1, quota / period));
}

// v2: "max 100000" (no limit) or "<quota> <period>".
std::optional<unsigned> v2_quota(const fs::path& group) {
  auto line = first_line(group / "cpu.max");
  if (!line) return std::nullopt;
  const auto fields = split(*line, ' ');
  // "max" has no numeric value, so an unlimited group fails the number check below and reports no
  // quota.
  if (fields.size() != 2) return std::nullopt;
  const auto quota = number(fields[0]), period = number(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return whole_cpus(*quota, *period);
}

// v1: a quota of -1 is no limit.
std::optional<unsigned> v1_quota(const fs::path& group) {
  auto quota_line = first_line(group / "cpu.cfs_quota_us"), period_line = first_line(group / "cpu.cfs_period_us");
  if (!quota_line || !period_line) return std::nullopt;
  const auto quota = number(*quota_line), period = number(*period_line);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return whole_cpus(*quota, *period);
}

// mountinfo writes a space, tab, newline or backslash in a path as a three-digit octal escape.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // The three digits are read in base 8: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Mount {
  std::string root;   // the path inside the hierarchy that is mounted
  std::string point;  // where it is mounted
  bool v2 = false;
  bool has_cpu = false;  // a v1 hierarchy with the cpu controller
};

std::vector<Mount> cgroup_mounts(const fs::path& root) {
  std::vector<Mount> out;
  std::ifstream in(under(root, "/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    const auto fields = split(line, ' ');
    // A varying number of optional fields stands before the "-", so the fields after it are found
    // relative to it: the type at 1 and the options at 3. The size check guarantees that both
    // exist.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    Mount m{unescape(fields[3]), unescape(fields[4]), type == "cgroup2", false};
    if (type == "cgroup") {
      // Options are compared whole, so "cpuset" or "cpuacct" alone does not count as the cpu
      // controller.
      for (auto option : split(dash[3], ','))
        if (option == "cpu") m.has_cpu = true;
      if (!m.has_cpu) continue;
    } else if (!m.v2) {
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The quota on the way from `group` (a path inside the hierarchy) up to the mount's top.
std::optional<unsigned> quota_on_path(const fs::path& root, const Mount& mount, std::string_view group) {
  std::string_view inside = group;
  // The group path is relative to the hierarchy's root, but the mount may show only a subtree.
  // With "/box/a" mounted, the group "/box/a/job" becomes "/job" below the mount point.
  if (mount.root != "/" && inside.rfind(mount.root, 0) == 0) inside.remove_prefix(mount.root.size());
  const fs::path top = under(root, mount.point);
  fs::path dir = top;
  std::vector<fs::path> path{dir};
  for (auto part : split(inside, '/')) {
    // Dropping "." and ".." keeps each level at or below the mount's top.
    if (part.empty() || part == "." || part == "..") continue;
    dir /= std::string(part);
    path.push_back(dir);
  }
  // A parent's limit also binds its children, so the smallest one counts: 4 at the top and 2 at
  // the group give 2, and so does the reverse. Levels without a quota are ignored.
  std::optional<unsigned> least;
  for (const fs::path& level : path) {
    const auto q = mount.v2 ? v2_quota(level) : v1_quota(level);
    if (q && (!least || *q < *least)) least = q;
  }
  return least;
}

}  // namespace

std::optional<unsigned> affinity_cpus() {
  // The mask doubles in size until the kernel accepts it, up to 65536 CPUs. Other errors and an
  // empty mask give no value.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return std::nullopt;
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int n = CPU_COUNT_S(bytes, set.get());
      return n > 0 ? std::optional<unsigned>(static_cast<unsigned>(n)) : std::nullopt;
    }
    if (errno != EINVAL) return std::nullopt;  // EINVAL: the kernel's mask is wider than this one
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_cpu_quota(const fs::path& root) {
  std::ifstream in(under(root, "/proc/self/cgroup"));
  if (!in) return std::nullopt;
  const std::vector<Mount> mounts = cgroup_mounts(root);
  std::optional<unsigned> least;
  auto consider = [&](std::optional<unsigned> q) {
    if (q && (!least || *q < *least)) least = q;
  };
  // "<id>:<controllers>:<path>"; the v2 line is "0::<path>". The path may itself hold colons.
  for (std::string line; std::getline(in, line);) {
    // Only the first two colons separate fields: "4:cpu,cpuacct:/a:b" gives the controllers
    // "cpu,cpuacct" and the path "/a:b".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view group = std::string_view(line).substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    bool cpu = false;
    for (auto c : split(controllers, ','))
      if (c == "cpu") cpu = true;
    // Other v1 hierarchies cannot carry a CPU quota, so their lines are passed over.
    if (!v2 && !cpu) continue;
    bool mounted = false;
    // `mounted` records that a mount of the right version exists, even when no quota was found
    // there, so the fixed paths below are tried only when the table lists none.
    for (const Mount& m : mounts) {
      if (m.v2 != v2) continue;
      mounted = true;
      consider(quota_on_path(root, m, group));
    }
    if (mounted) continue;
    // No mount table: the places systems mount the hierarchies at.
    if (v2) {
      consider(quota_on_path(root, {"/", "/sys/fs/cgroup", true, false}, group));
    } else {
      // Both usual v1 locations are tried; one that does not exist has no quota files and adds
      // nothing.
      for (const char* point : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"})
        consider(quota_on_path(root, {"/", point, false, true}, group));
    }
  }
  return least;
}

unsigned allowed_cpus() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. The quota
  // can only lower the number: 8 CPUs with a quota of 2 give 2.
  unsigned n = affinity_cpus().value_or(std::max(1u, std::thread::hardware_concurrency()));
  if (auto quota = cgroup_cpu_quota(); quota) n = std::min(n, *quota);
  return std::max(1u, n);
}

}  // namespace vl
