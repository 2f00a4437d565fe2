#pragma once
// A provider's base address as a setting: a compiled-in default, which an environment variable
// replaces when it is set and not empty, and which a test may replace at run time. Safe from any
// thread.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

class BaseAddress {
 public:
  BaseAddress(std::string_view variable, std::string_view fallback)
      : variable_(variable), fallback_(fallback) {}

  // The override, else the environment variable, else the default.
  std::string get() const;
  // Replaces the address until called again; none restores the environment and default.
  void set(std::optional<std::string> address);

  const std::string& variable() const { return variable_; }
  const std::string& fallback() const { return fallback_; }

 private:
  std::string variable_;
  std::string fallback_;
  mutable std::mutex mutex_;
  std::optional<std::string> override_;
};

}  // namespace vl
