#pragma once
// What the notification daemon stand-in (tests/integration/notifications) logged. Header-only.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vl::test {

// The Notify calls the daemon stand-in logged to $VL_NOTIFY_LOG, each as the text after the
// method name (app name, replaced id, icon, title, body, actions, hints, time-out); none without
// that log.
inline std::vector<std::string> notify_calls() {
  std::vector<std::string> calls;
  const char* path = std::getenv("VL_NOTIFY_LOG");
  if (!path) return calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" Notify ");
    if (at != std::string::npos) calls.push_back(line.substr(at + 8));
  }
  return calls;
}

}  // namespace vl::test
