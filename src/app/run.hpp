#pragma once

namespace vl::app {

inline constexpr const char* kVersion = "0.23.1";
inline constexpr const char* kBuildStamp = "unknown";

// Builds the application and runs it until it exits; returns the process exit status.
int run();

}  // namespace vl::app
