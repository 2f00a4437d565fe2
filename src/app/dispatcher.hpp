#pragma once
// The command dispatcher: maps a call's name to its bound command and runs it, synchronous
// commands on the calling thread, task commands as tasks of their own, model commands as tasks
// of the executor for long model work. Exactly one answer goes back per taken call. Safe from any
// thread.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "command/command.hpp"
#include "shell/app.hpp"

namespace vl::app {

class Dispatcher {
 public:
  // Queues a task; false when the pool no longer takes tasks.
  using Spawn = std::function<bool(std::function<void()>)>;
  using Reply = std::function<void(CommandResult)>;
  // The result with the parts of a command that answers in parts (empty for the others).
  using PartsReply = std::function<void(CommandResult, AnswerParts)>;

  // Model commands go to `spawn` as well.
  Dispatcher(shell::App& app, const CommandTable& table, Spawn spawn);
  // Model commands go to `spawn_model`, the others that are not synchronous to `spawn`.
  Dispatcher(shell::App& app, const CommandTable& table, Spawn spawn, Spawn spawn_model);

  // The invoke handler. False when the name is not a bound command: nothing runs, `reply` is not
  // called, and the caller answers "Command <name> not found". True when the call was taken:
  // `reply` has been called before the return (synchronous command) or will be called once from
  // the command's task. A command that throws answers with the exception's text.
  // `text`, when given, is the arguments' text as the call sent it (CommandContext::text).
  // An answer given in parts reaches `reply` as its whole value.
  bool invoke(std::string_view command, nlohmann::json args, std::string window, Reply reply,
              std::shared_ptr<const std::string> text = nullptr) const;
  // The same, with the parts handed on unread, for a caller that writes them out as they come.
  bool invoke_in_parts(std::string_view command, nlohmann::json args, std::string window, PartsReply reply,
                       std::shared_ptr<const std::string> text = nullptr) const;

 private:
  shell::App& app_;
  const CommandTable& table_;
  Spawn spawn_;
  Spawn spawn_model_;
};

// "Command <name> not found"
std::string command_not_found(std::string_view name);

}  // namespace vl::app
