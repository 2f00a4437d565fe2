#pragma once
// Where the model runner program is, and how long it may stay idle. Reads only the environment and
// the file system; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl::summary {

// What the lookup looks at, gathered from the environment by helper_lookup_from_environment().
struct HelperLookup {
  std::optional<std::string> explicit_path;        // VANTIRO_LOG_LLAMA_HELPER
  std::optional<std::filesystem::path> exe_dir;    // the running program's folder
  std::optional<std::string> target;               // TARGET; else the build's own target name
  std::optional<std::filesystem::path> resource_dir;  // RESOURCE_DIR
  std::optional<std::filesystem::path> program_resource_dir;  // the program's resource folder
  // A development build only: the build folder (VL_BINARY_DIR), whose bin/ holds the runner.
  std::optional<std::filesystem::path> dev_build_dir;
};

HelperLookup helper_lookup_from_environment();

// The runner: the explicit path when it exists; next to the program "llama-helper-<target>", else
// the first entry in name order that begins with "llama-helper" and does not end in ".d"; the same
// in RESOURCE_DIR and the program's resource folder; in a development build its bin/ folder.
// Fails with "llama-helper binary not found. Build with '...' or set VANTIRO_LOG_LLAMA_HELPER env
// var."
Result<std::filesystem::path> find_helper_binary(const HelperLookup& lookup);

// LLAMA_IDLE_TIMEOUT: decimal digits with an optional leading plus, fitting 64 bits; else 300.
std::uint64_t parse_idle_timeout(const char* value);
std::uint64_t idle_timeout_from_environment();

// The target name this build was made for ("x86_64-unknown-linux-gnu").
std::string build_target();

}  // namespace vl::summary
