#pragma once
// The system's text for an errno value.
#include <string>

namespace vl {

// "No such file or directory" for ENOENT; thread-safe (unlike std::strerror).
std::string errno_text(int error);

}  // namespace vl
