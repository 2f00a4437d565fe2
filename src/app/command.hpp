#pragma once
// What a command body receives: its arguments (camelCase keys), the application handle, the
// calling window and the registered states. Answers are a JSON value or one readable error text.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vl::app {

// Results keep the key order they were built in (records answer with their fields in declaration
// order); a plain nlohmann::json converts implicitly. A binary value goes on the wire as an array of
// byte numbers.
using CommandResult = Result<nlohmann::ordered_json>;

class CommandContext {
 public:
  CommandContext(shell::App& app, std::string command, nlohmann::json args, std::string window)
      : app_(app), command_(std::move(command)), args_(std::move(args)), window_(std::move(window)) {}

  shell::App& app() const { return app_; }
  const std::string& command() const { return command_; }
  const std::string& window() const { return window_; }
  const nlohmann::json& args() const { return args_; }

  // A required argument: missing, null or unconvertible gives
  // "invalid args `key` for command `name`: reason".
  template <typename T>
  Result<T> arg(std::string_view key) const {
    auto it = args_.is_object() ? args_.find(key) : args_.end();
    if (it == args_.end()) return invalid(key, fmt::format("missing field `{}`", key));
    auto value = json::decode<T>(*it);
    if (!value) return invalid(key, value.error_text());
    return value;
  }

  // An optional argument: absent or null is empty.
  template <typename T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto it = args_.is_object() ? args_.find(key) : args_.end();
    if (it == args_.end() || it->is_null()) return std::optional<T>();
    auto value = json::decode<T>(*it);
    if (!value) return invalid(key, value.error_text());
    return std::optional<T>(std::move(value).value());
  }

  // A registered state; refused with the shell's text when it has not been registered yet.
  template <typename T>
  Result<std::shared_ptr<T>> state(std::string_view parameter = "state") const {
    auto found = app_.template try_state<T>();
    if (!found) return state_refusal(parameter);
    return found;
  }

 private:
  Error invalid(std::string_view key, const std::string& reason) const {
    return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
  }
  Error state_refusal(std::string_view parameter) const;

  shell::App& app_;
  std::string command_;
  nlohmann::json args_;
  std::string window_;
};

using CommandFn = std::function<CommandResult(CommandContext&)>;

}  // namespace vl::app
