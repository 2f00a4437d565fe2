#pragma once
// What every meeting command body starts with: the database pool of the registered AppState.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "command/command.hpp"
#include "database/state.hpp"
#include "support/result.hpp"

namespace vl::api {

inline constexpr const char* kApiTarget = "app_lib::api::api";

// Refused with the shell's text while the database is not open.
inline Result<database::Pool> database_pool(CommandContext& context) {
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  return (*state)->db_manager.pool();
}

// Whether an optional auth token was given; only this reaches the log, never the token.
inline const char* given(const std::optional<std::string>& token) { return token ? "true" : "false"; }

inline nlohmann::ordered_json json_null() { return nlohmann::ordered_json(nullptr); }

}  // namespace vl::api
