/*
 * Exposes the local back end's client as named commands. A handler decodes its arguments, calls
 * the matching client method and turns the result into JSON or passes the error on. The handlers
 * are plain functions taking the client by reference; bound() ties each to a shared client, giving
 * the table entries one common signature.
 */
#include "app/handlers/local_backend_commands.hpp"

#include <nlohmann/json.hpp>

#include "local_backend/local_backend_client.hpp"
#include "support/log.hpp"

namespace vl::local_backend {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

using Client = std::shared_ptr<const LocalBackendClient>;

// The token is never logged, only whether there is one.
void log_call(std::string_view command, const std::string& email, const std::optional<std::string>& token) {
  log::info(kTarget, "{} called for email: {}, auth_token: {}", command, email, token.has_value());
}

// The call is logged only once the arguments have decoded, so a call with an unreadable argument
// returns its error without a log line. An absent token is no error and is passed on as an empty
// optional.
CommandResult api_get_profile(const LocalBackendClient& client, CommandContext& context) {
  auto email = context.arg<std::string>("email");
  if (!email) return email.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  log_call("api_get_profile", *email, *token);
  auto profile = client.get_profile(*email, *token);
  if (!profile) return profile.error();
  return profile->to_json();
}

CommandResult api_save_profile(const LocalBackendClient& client, CommandContext& context) {
  auto id = context.arg<std::string>("id");
  if (!id) return id.error();
  auto email = context.arg<std::string>("email");
  if (!email) return email.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  log_call("api_save_profile", *email, *token);
  // The client's result is returned as it is, errors included, with no conversion here.
  return client.save_profile(*id, *email, *token);
}

CommandResult api_update_profile(const LocalBackendClient& client, CommandContext& context) {
  auto email = context.arg<std::string>("email");
  if (!email) return email.error();
  auto company = context.arg<std::string>("company");
  if (!company) return company.error();
  auto position = context.arg<std::string>("position");
  if (!position) return position.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  log_call("api_update_profile", *email, *token);
  return client.update_profile(*email, *company, *position, *token);
}

// Takes no email, only the optional token, and so does without log_call.
CommandResult test_backend_connection(const LocalBackendClient& client, CommandContext& context) {
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  auto report = client.test_backend_connection(*token);
  if (!report) return report.error();
  return nlohmann::ordered_json(*report);
}

// The context is unnamed because no argument is read; it stays in the signature so that bound()
// can take this function like the others.
CommandResult debug_backend_connection(const LocalBackendClient& client, CommandContext&) {
  auto report = client.debug_backend_connection();
  if (!report) return report.error();
  return nlohmann::ordered_json(*report);
}

// The lambda owns a share of the client, which makes the reference given to `body` valid for the
// whole call. `body` is a plain function pointer, so a handler can't carry state of its own.
CommandFn bound(Client client, CommandResult (*body)(const LocalBackendClient&, CommandContext&)) {
  return [client = std::move(client), body](CommandContext& context) { return body(*client, context); };
}

}  // namespace

std::vector<std::pair<std::string_view, CommandFn>> local_backend_commands(Client client) {
  // `client` is copied for each entry, not moved, since the later entries need it too.
  return {
      {"api_get_profile", bound(client, api_get_profile)},
      {"api_save_profile", bound(client, api_save_profile)},
      {"api_update_profile", bound(client, api_update_profile)},
      {"test_backend_connection", bound(client, test_backend_connection)},
      {"debug_backend_connection", bound(client, debug_backend_connection)},
  };
}

}  // namespace vl::local_backend
