/*
 * Checks an API key with the service and, once it yields a user id, makes that user the stored
 * account. The App overload gathers the registered lock, scheduler slot and credential store into
 * an AccountContext and hands it to the other overload, which does the work. That one sends the
 * request under the account lock alone, then takes the scheduler's lock, stops the scheduler and
 * saves.
 */
#include "vantiro/commands.hpp"

#include <nlohmann/json.hpp>

#include "runtime/program_closing.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "vantiro/current_user.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::vantiro {
namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json VantiroStatus::to_json() const {
  nlohmann::ordered_json j;
  j["connected"] = connected;
  j["userEmail"] = text_or_null(userEmail);
  j["userName"] = text_or_null(userName);
  j["error"] = text_or_null(error);
  return j;
}

Result<VantiroStatus> validate_api_key(const AccountContext& context, const std::string& api_key) {
  auto account_held = context.account_lock.lock();
  auto user = fetch_current_user(api_key, context.timeout, context.cancelled);
  if (!user) return user.error();
  if (!user->id) return fail("Could not determine user ID from API response. Please check your API key.");
  const VantiroCredentials account{api_key, *user->id, user->email, user->display_name()};

  // Taken only after the answer has been accepted, so the slot stays free during the slow request.
  // Both locks then last until return, which keeps the save inside them.
  auto scheduler_held = context.scheduler.lock();
  scheduler_held.stop();
  VL_TRY(save_credentials(context.store, account));
  log::info("app_lib::vantiro::commands", "vantiro connected for: {}", debug_optional(account.user_email));
  return VantiroStatus{true, account.user_email, account.user_name, std::nullopt};
}

Result<VantiroStatus> validate_api_key(shell::App& app, const std::string& api_key) {
  auto account_lock = app.try_state<AccountLock>();
  auto scheduler = app.try_state<SchedulerSlot>();
  if (!account_lock || !scheduler) return fail("The vantiro account services are not registered");
  auto store = credential_store(app);
  if (!store) return store.error();
  auto closing = app.try_state<rt::ProgramClosing>();
  // Without a registered ProgramClosing an empty function goes in, and the request has no cancel
  // check.
  return validate_api_key(AccountContext{*account_lock, *scheduler, *store, kRequestTimeout,
                                         closing ? closing->check() : std::function<bool()>()},
                          api_key);
}

}  // namespace vl::vantiro
