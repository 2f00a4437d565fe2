/*
 * Finds the llama-helper program and reads how long it may stay idle.
 * helper_lookup_from_environment() gathers the inputs into a HelperLookup, and
 * find_helper_binary() goes through them in a fixed order and stops at the first hit. Within a
 * folder the exact target name comes before a match by prefix. File system errors count as "not
 * there" during the search, and an unusable timeout becomes the default instead of an error.
 */
#include "summary/summary_engine/sidecar_location.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::summary {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::summary::summary_engine::sidecar";
constexpr std::string_view kPrefix = "llama-helper";

// A variable that is set but empty gives an empty string, not nullopt. The value is copied at
// once, since a later change to the environment may invalidate the pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// For example "llama-helper-x86_64-unknown-linux-gnu" when no target is given on such a build.
std::string exact_name(const HelperLookup& lookup) {
  return std::string(kPrefix) + "-" + (lookup.target ? *lookup.target : build_target());
}

// The first matching entry in name order, so the choice does not depend on the directory's order.
std::optional<fs::path> fuzzy_match(const fs::path& folder) {
  // The error_code forms don't throw: a missing or unreadable folder is simply no match.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the scan; the candidates found so far still count.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() >= kPrefix.size() && name.starts_with(kPrefix) && !name.ends_with(".d"))
      candidates.push_back(it->path());
  }
  if (candidates.empty()) return std::nullopt;
  // Compared as plain strings, so a bare "llama-helper" comes before "llama-helper-a".
  return *std::min_element(candidates.begin(), candidates.end(),
                           [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
}

// `where` only words the log lines; it has no part in the choice.
std::optional<fs::path> in_folder(const fs::path& folder, const HelperLookup& lookup, const char* where) {
  const fs::path exact = folder / exact_name(lookup);
  if (present(exact)) {
    log::info(kTarget, "Found exact match {}: {}", where, exact.string());
    return exact;
  }
  if (auto found = fuzzy_match(folder)) {
    log::info(kTarget, "Found fuzzy match {}: {}", where, found->string());
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::string build_target() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-linux-gnu";
#endif
}

HelperLookup helper_lookup_from_environment() {
  HelperLookup lookup;
  lookup.explicit_path = env("VANTIRO_LOG_LLAMA_HELPER");
  // An empty folder stays unset, so the search skips that step.
  if (auto dir = paths::executable_dir(); !dir.empty()) lookup.exe_dir = dir;
  lookup.target = env("TARGET");
  if (auto dir = env("RESOURCE_DIR")) lookup.resource_dir = fs::path(*dir);
  if (auto dir = paths::resource_dir(); !dir.empty()) lookup.program_resource_dir = dir;
#ifndef NDEBUG
  // Builds with NDEBUG leave this unset, which turns off the last step of the search.
  if (auto dir = env("VL_BINARY_DIR"); dir && !dir->empty()) lookup.dev_build_dir = fs::path(*dir);
#endif
  return lookup;
}

// An explicit path that is empty or doesn't exist is passed over, and the search goes on with the
// folders.
Result<fs::path> find_helper_binary(const HelperLookup& lookup) {
  if (lookup.explicit_path && !lookup.explicit_path->empty() && present(*lookup.explicit_path)) {
    log::info(kTarget, "Using llama-helper from VANTIRO_LOG_LLAMA_HELPER: {}", *lookup.explicit_path);
    return fs::absolute(*lookup.explicit_path);
  }
  if (lookup.exe_dir) {
    log::info(kTarget, "Searching for llama-helper relative to executable: {}", lookup.exe_dir->string());
    if (auto found = in_folder(*lookup.exe_dir, lookup, "next to executable")) return *found;
  }
  if (lookup.resource_dir) {
    log::info(kTarget, "Searching for llama-helper in RESOURCE_DIR: {}", lookup.resource_dir->string());
    if (auto found = in_folder(*lookup.resource_dir, lookup, "in RESOURCE_DIR")) return fs::absolute(*found);
  } else {
    log::warn(kTarget, "RESOURCE_DIR environment variable not set");
  }
  // Skipped when it is the program's own folder, which was searched above.
  if (lookup.program_resource_dir && lookup.program_resource_dir != lookup.exe_dir) {
    if (auto found = in_folder(*lookup.program_resource_dir, lookup, "in the resource folder")) return *found;
  }
  if (lookup.dev_build_dir) {
    // The build folder holds the runner under its bare name, without a target suffix.
    const fs::path dev = *lookup.dev_build_dir / "bin" / kPrefix;
    if (present(dev)) {
      log::info(kTarget, "Using dev llama-helper: {}", dev.string());
      return fs::absolute(dev);
    }
  }
  return fail("llama-helper binary not found. Build with 'cmake --build build --target llama-helper' or set "
              "VANTIRO_LOG_LLAMA_HELPER env var.");
}

// The whole value must be a number or the default applies: "+90" gives 90, while "90s", "-5", "+"
// and an empty value give 300. "0" is accepted as 0.
std::uint64_t parse_idle_timeout(const char* value) {
  constexpr std::uint64_t kDefault = 300;
  if (value == nullptr) return kDefault;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so `n` never wraps. For 18446744073709551615 the last digit 5
    // allows n up to 1844674407370955161, which is just met; with a last digit 6 the limit is one
    // lower and the result is 300.
    if (n > (UINT64_MAX - digit) / 10) return kDefault;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t idle_timeout_from_environment() { return parse_idle_timeout(std::getenv("LLAMA_IDLE_TIMEOUT")); }

}  // namespace vl::summary
