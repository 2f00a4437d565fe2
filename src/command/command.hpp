#pragma once
// What a command body receives: its arguments (camelCase keys), the application handle, the
// calling window and the registered states. Answers are a JSON value or one readable error text.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vl {

// Results keep the key order they were built in (records answer with their fields in declaration
// order); a plain nlohmann::json converts implicitly. A binary value goes on the wire as an array of
// byte numbers.
using CommandResult = Result<nlohmann::ordered_json>;

// An answer's JSON text produced in parts, for one too large to hold: each call appends the next
// part to `out` and returns false once the text is whole. It may block on a file; it throws when
// the text cannot be completed.
using AnswerParts = std::function<bool(std::string& out)>;

class CommandContext {
 public:
  CommandContext(shell::App& app, std::string command, nlohmann::json args, std::string window,
                 std::shared_ptr<const std::string> text = nullptr);
  ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  shell::App& app() const { return app_; }
  const std::string& command() const { return command_; }
  const std::string& window() const { return window_; }
  const nlohmann::json& args() const { return *args_; }
  // The arguments' text as the call sent it (null when they came as values): what a reader that
  // refuses repeated keys reads, since the values hold only the later of two.
  const std::string* text() const { return text_.get(); }

  // Answers in parts instead of with the value the command returns (which should be null).
  void answer_in_parts(AnswerParts parts) { parts_ = std::move(parts); }
  AnswerParts take_parts() { return std::move(parts_); }

  // A required argument: missing, null or unconvertible gives
  // "invalid args `key` for command `name`: reason".
  template <typename T>
  Result<T> arg(std::string_view key) const {
    const nlohmann::json* found = find(key);
    if (!found) return missing(key);
    auto value = json::decode<T>(*found);
    if (!value) return invalid(key, value.error_text());
    return value;
  }

  // An optional argument: absent or null is empty.
  template <typename T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    const nlohmann::json* found = find_non_null(key);
    if (!found) return std::optional<T>();
    auto value = json::decode<T>(*found);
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
  // The argument under `key`, or null when the arguments are no object or lack the key.
  const nlohmann::json* find(std::string_view key) const;
  // The same, and null also when the argument is null.
  const nlohmann::json* find_non_null(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const std::string& reason) const;
  Error state_refusal(std::string_view parameter) const;

  shell::App& app_;
  std::string command_;
  std::unique_ptr<const nlohmann::json> args_;
  std::string window_;
  std::shared_ptr<const std::string> text_;
  AnswerParts parts_;
};

using CommandFn = std::function<CommandResult(CommandContext&)>;

// A task command runs on the shared task pool; a synchronous one on the thread that delivered
// the call, which waits for it; a model command (a model call, a download or a peer that may take
// minutes) on the executor for such work, so that it never holds a thread of the task pool.
enum class CommandKind : unsigned char { task, sync, model };

struct CommandName {
  std::string_view name;
  CommandKind kind;
};

}  // namespace vl
