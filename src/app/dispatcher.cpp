/*
 * Carries a call from its name to its one reply. The whole-value entry point wraps the one that
 * answers in parts, so both share the same lookup and choice of executor. The command's function
 * runs inside a guard that turns exceptions into errors and strips the call's own secrets from an
 * error it returns. The table and the app are held by reference and must outlive queued tasks.
 */
#include "app/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "support/log.hpp"
#include "support/redact.hpp"

namespace vl::app {
namespace {

// The call's own secrets (a key being tested, say) as its arguments hold them.
void secret_arguments(const nlohmann::json& args, std::vector<std::string>& out) {
  if (!args.is_object()) return;
  for (const auto& [name, value] : args.items()) {
    // Descends by key name, so a secret nested in a settings object is collected as well.
    if (value.is_object()) secret_arguments(value, out);
    else if (value.is_string() && text::names_a_secret(name)) out.push_back(value.get<std::string>());
  }
}

// A refusal never shows a key: a server may echo the one it was sent.
CommandResult redacted(CommandResult result, const CommandContext& context) {
  if (result) return result;
  // The arguments are searched after the command has run, and only on failure, so a success pays
  // nothing for it.
  std::vector<std::string> secrets;
  secret_arguments(context.args(), secrets);
  Error error = result.error();
  error.message = text::redact_secrets(std::move(error.message), secrets);
  return error;
}

CommandResult run_guarded(const CommandFn& fn, CommandContext& context) {
  try {
    return redacted(fn(context), context);
  } catch (const std::exception& e) {
    log::error("app_lib", "Command {} failed: {}", context.command(), e.what());
    return fail(e.what());
  } catch (...) {
    log::error("app_lib", "Command {} failed", context.command());
    return fail("Command " + context.command() + " failed");
  }
}

// The whole value of an answer given in parts.
CommandResult joined(AnswerParts& parts) {
  std::string text;
  try {
    // The same string goes into each call, so a part has to append to it, and the first false ends
    // the answer.
    while (parts(text)) {
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // With exceptions off, malformed or cut-off text comes back as a discarded value, which becomes
  // an error below.
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("The answer was not whole");
  return value;
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// The second executor is copied from the member, not the parameter, which has been moved from by
// then; this needs spawn_ declared before spawn_model_.
Dispatcher::Dispatcher(shell::App& app, const CommandTable& table, Spawn spawn)
    : app_(app), table_(table), spawn_(std::move(spawn)), spawn_model_(spawn_) {}

Dispatcher::Dispatcher(shell::App& app, const CommandTable& table, Spawn spawn, Spawn spawn_model)
    : app_(app), table_(table), spawn_(std::move(spawn)), spawn_model_(std::move(spawn_model)) {}

bool Dispatcher::invoke(std::string_view command, nlohmann::json args, std::string window, Reply reply,
                        std::shared_ptr<const std::string> text) const {
  return invoke_in_parts(command, std::move(args), std::move(window), [reply = std::move(reply)](CommandResult result, AnswerParts parts) {
    reply(parts ? joined(parts) : std::move(result));
  }, std::move(text));
}

bool Dispatcher::invoke_in_parts(std::string_view command, nlohmann::json args, std::string window, PartsReply reply,
                                 std::shared_ptr<const std::string> text) const {
  auto entry = table_.find(command);
  if (!entry) return false;
  // Refers to the function the table entry points at, and the queued task keeps that reference
  // after this call returns.
  const CommandFn& fn = *entry->fn;
  // A failed command's parts, if it gave any, are dropped.
  auto answer = [&fn](CommandContext& context, const PartsReply& to) {
    CommandResult result = run_guarded(fn, context);
    AnswerParts parts = context.take_parts();
    if (!result) parts = nullptr;
    to(std::move(result), std::move(parts));
  };
  if (entry->name->kind == CommandKind::sync) {
    CommandContext context(app_, std::string(command), std::move(args), std::move(window), std::move(text));
    answer(context, reply);
    return true;
  }
  // A std::function must be copyable, so the task shares one context and one reply through
  // pointers that keep both alive until it ends.
  auto context = std::make_shared<CommandContext>(app_, std::string(command), std::move(args), std::move(window),
                                                  std::move(text));
  auto shared_reply = std::make_shared<PartsReply>(std::move(reply));
  const Spawn& spawn = entry->name->kind == CommandKind::model ? spawn_model_ : spawn_;
  bool queued = spawn([answer, context, shared_reply] { answer(*context, *shared_reply); });
  // The reply is still held here when the task is refused. The name was found, so the call counts
  // as taken and the result stays true.
  if (!queued) (*shared_reply)(fail("The application is shutting down"), nullptr);
  return true;
}

}  // namespace vl::app
