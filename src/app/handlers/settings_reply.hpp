#pragma once
// The answer of the settings save commands: {"status": "success", "message": ...}.
#include <nlohmann/json.hpp>

#include <string_view>

namespace vl::app {

inline nlohmann::ordered_json settings_saved(std::string_view message) {
  nlohmann::ordered_json out;
  out["status"] = "success";
  out["message"] = message;
  return out;
}

}  // namespace vl::app
