#pragma once
// Every event an application handle sends to its windows, collected from its event sink in order.
// Header-only, for tests of code that emits events; safe from any thread.
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace vl::test {

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> seen;

  explicit Events(shell::App& app) {
    app.set_event_sink([this](std::string_view, std::string_view event, const nlohmann::json& payload, std::string_view) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::string(event), payload);
    });
  }
  std::vector<nlohmann::json> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (auto& [event, payload] : seen)
      if (event == name) out.push_back(payload);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [event, payload] : seen) out.push_back(event);
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  // Waits up to `limit` until `count` events of that name have arrived.
  bool wait_for(std::string_view name, std::chrono::milliseconds limit, std::size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (named(name).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace vl::test
