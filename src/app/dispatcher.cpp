#include "app/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

#include "support/log.hpp"

namespace vl::app {
namespace {

CommandResult run_guarded(const CommandFn& fn, CommandContext& context) {
  try {
    return fn(context);
  } catch (const std::exception& e) {
    log::error("app_lib", "Command {} failed: {}", context.command(), e.what());
    return fail(e.what());
  } catch (...) {
    log::error("app_lib", "Command {} failed", context.command());
    return fail("Command " + context.command() + " failed");
  }
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(shell::App& app, const CommandTable& table, Spawn spawn)
    : app_(app), table_(table), spawn_(std::move(spawn)), spawn_model_(spawn_) {}

Dispatcher::Dispatcher(shell::App& app, const CommandTable& table, Spawn spawn, Spawn spawn_model)
    : app_(app), table_(table), spawn_(std::move(spawn)), spawn_model_(std::move(spawn_model)) {}

bool Dispatcher::invoke(std::string_view command, nlohmann::json args, std::string window, Reply reply) const {
  auto entry = table_.find(command);
  if (!entry) return false;
  const CommandFn& fn = *entry->fn;
  if (entry->name->kind == CommandKind::sync) {
    CommandContext context(app_, std::string(command), std::move(args), std::move(window));
    reply(run_guarded(fn, context));
    return true;
  }
  auto context = std::make_shared<CommandContext>(app_, std::string(command), std::move(args), std::move(window));
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  const Spawn& spawn = entry->name->kind == CommandKind::model ? spawn_model_ : spawn_;
  bool queued = spawn([&fn, context, shared_reply] { (*shared_reply)(run_guarded(fn, *context)); });
  if (!queued) (*shared_reply)(fail("The application is shutting down"));
  return true;
}

}  // namespace vl::app
