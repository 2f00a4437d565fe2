/*
 * Answers the page's questions about the connected account and lists appointments for a picker.
 * The handlers are thin: they read arguments, fetch the credential store or App state where
 * needed, and pass the call on, returning the first error as the reply. The table at the end is
 * the only way to them from outside.
 */
#include "app/handlers/vantiro_calendar_commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "vantiro/account_reads.hpp"
#include "vantiro/appointments_range.hpp"
#include "vantiro/commands.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/hosts.hpp"

namespace vl::app {
namespace {

CommandResult get_status(CommandContext& context) {
  // The account lock is fetched from the App's state and handed on with the store, so the status
  // cannot be answered when that lock was not registered.
  auto lock = context.state<vantiro::AccountLock>();
  if (!lock) return lock.error();
  auto store = vantiro::credential_store(context.app());
  if (!store) return store.error();
  auto status = vantiro::account_status(**lock, *store);
  if (!status) return status.error();
  return status->to_json();
}

// Has no error reply: whatever the App holds, the page gets the value of account_connected.
CommandResult is_connected(CommandContext& context) {
  return nlohmann::ordered_json(vantiro::account_connected(context.app()));
}

// Where the account's own transcription is reached: a custom endpoint at this address is sent
// with the signed-in account's key.
CommandResult inference_endpoint(CommandContext&) {
  return nlohmann::ordered_json(vantiro::api_origin() + "/v4/inference/v1");
}

CommandResult get_auto_start(CommandContext& context) {
  auto enabled = vantiro::get_auto_start(context.app());
  if (!enabled) return enabled.error();
  return nlohmann::ordered_json(*enabled);
}

CommandResult set_auto_start(CommandContext& context) {
  auto enabled = context.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  VL_TRY(vantiro::set_auto_start(context.app(), *enabled));
  return nlohmann::ordered_json(nullptr);
}

CommandResult get_appointments_in_range(CommandContext& context) {
  // Either day count may be left out; it then reaches PickerWindow::from as an empty optional, and
  // the window is settled there, not here.
  auto back = context.optional_arg<std::int64_t>("daysBack");
  if (!back) return back.error();
  auto ahead = context.optional_arg<std::int64_t>("daysAhead");
  if (!ahead) return ahead.error();
  auto store = vantiro::credential_store(context.app());
  if (!store) return store.error();
  auto entries = vantiro::appointments_in_range(*store, vantiro::PickerWindow::from(*back, *ahead));
  if (!entries) return entries.error();
  return vantiro::to_json(*entries);
}

}  // namespace

std::vector<std::pair<std::string_view, CommandFn>> vantiro_calendar_commands() {
  // Returned by value, so the caller owns the table and no static storage is needed.
  return {
      {"vantiro_get_status", get_status},
      {"vantiro_is_connected", is_connected},
      {"vantiro_inference_endpoint", inference_endpoint},
      {"vantiro_get_auto_start", get_auto_start},
      {"vantiro_set_auto_start", set_auto_start},
      {"vantiro_get_appointments_in_range", get_appointments_in_range},
  };
}

}  // namespace vl::app
