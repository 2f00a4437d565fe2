#pragma once
#include <string>
#include <vector>

namespace vl::app {

inline constexpr const char* kVersion = "0.23.1";
inline constexpr const char* kBuildStamp = "unknown";

// Builds the application and runs it until it exits; returns the process exit status. `args` are
// the command-line arguments (the program's name first); the program has no options, they are
// only handed to a running instance.
int run(std::vector<std::string> args = {});

}  // namespace vl::app
