/*
 * Reads, overwrites and clears the stored onboarding record on behalf of the interface. The
 * handlers defined here take the registered StoreFiles from the context, leave the work to the
 * onboarding status functions and put a prefix on a failure of that work. The table at the end
 * also lists complete_onboarding, which is defined in its own source file.
 */
#include "app/handlers/onboarding_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "app/handlers/onboarding_complete.hpp"
#include "onboarding/status.hpp"

namespace vl::onboarding {

CommandResult get_onboarding_status(CommandContext& context) {
  auto stores = context.state<StoreFiles>("stores");
  if (!stores) return stores.error();
  // load_onboarding_status returns a plain record and cannot report a failure, so opening the
  // store here is what lets the command answer an error. The open store also tells "nothing
  // stored", answered as null, from a stored record.
  auto store = open_status_store(**stores);
  if (!store) return fail(fmt::format("Failed to access store: {}", store.error_text()));
  OnboardingStatus status = load_onboarding_status(**stores);
  // An unreadable value (or a file whose text cannot be read) answers the default record: a
  // status is stored.
  if (!(*store)->has(kStatusKey) && !(*store)->unreadable()) return nullptr;
  return status.to_json();
}

CommandResult save_onboarding_status_cmd(CommandContext& context) {
  auto stores = context.state<StoreFiles>("stores");
  if (!stores) return stores.error();
  auto status = context.arg<OnboardingStatus>("status");
  if (!status) return status.error();
  if (auto saved = save_onboarding_status(**stores, *status); !saved)
    return fail(fmt::format("Failed to save onboarding status: {}", saved.error_text()));
  return nullptr;
}

CommandResult reset_onboarding_status_cmd(CommandContext& context) {
  auto stores = context.state<StoreFiles>("stores");
  if (!stores) return stores.error();
  if (auto reset = reset_onboarding_status(**stores); !reset)
    return fail(fmt::format("Failed to reset onboarding status: {}", reset.error_text()));
  return nullptr;
}

std::span<const std::pair<std::string_view, CommandFn>> onboarding_commands() {
  static const std::vector<std::pair<std::string_view, CommandFn>> commands = {
      {"get_onboarding_status", get_onboarding_status},
      {"save_onboarding_status_cmd", save_onboarding_status_cmd},
      {"reset_onboarding_status_cmd", reset_onboarding_status_cmd},
      {"complete_onboarding", complete_onboarding},
  };
  // The span points into the static vector, so it stays valid after the call.
  return commands;
}

}  // namespace vl::onboarding
