/*
 * Handles the interface's webhook commands. Listing, saving and deleting go through the service's
 * store and answer with the whole list passed through interface_json, which blanks the secrets.
 * The interface therefore sends an endpoint back without its secret, and keeps_stored_secret tells
 * an untouched secret from one cleared on purpose, so that save and test can fetch the stored one
 * by id. Test and dispatch leave the sending to deliver_webhook and the service, and turn the
 * outcome into JSON.
 */
#include "webhooks/commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "database/state.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::webhooks {
namespace {

constexpr const char* kTarget = "app_lib::webhooks::commands";

using Service = std::shared_ptr<WebhookService>;

// The secret never goes back to the interface: it learns only whether one is set.
nlohmann::ordered_json interface_json(const WebhookEndpoint& endpoint) {
  nlohmann::ordered_json j = endpoint.to_json();
  j["secret"] = "";
  nlohmann::ordered_json out;
  // The object is rebuilt rather than appended to: ordered_json keeps insertion order, and this
  // puts "hasSecret" directly after "secret".
  for (auto& [key, value] : j.items()) {
    out[key] = value;
    // One whose secret must be entered again keeps its mark through a save that leaves it out.
    if (key == "secret") out["hasSecret"] = !endpoint.secret.empty() || endpoint.needsSecret;
  }
  return out;
}

nlohmann::ordered_json list_json(const std::vector<WebhookEndpoint>& endpoints) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : endpoints) out.push_back(interface_json(e));
  return out;
}

// An endpoint sent back with "hasSecret" true and no secret keeps the secret stored under its id.
bool keeps_stored_secret(const CommandContext& context, const WebhookEndpoint& endpoint) {
  // A secret typed in wins over the flag. The flag is read from the raw argument because
  // WebhookEndpoint::from_json does not take it over.
  if (!endpoint.secret.empty() || !context.args().is_object()) return false;
  auto e = context.args().find("endpoint");
  if (e == context.args().end() || !e->is_object()) return false;
  auto flag = e->find("hasSecret");
  return flag != e->end() && flag->is_boolean() && flag->get<bool>();
}

// Nothing means that no endpoint has the id, while an empty text means that one has it without a
// secret; both callers treat the two alike.
std::optional<std::string> stored_secret(const std::vector<WebhookEndpoint>& endpoints, const std::string& id) {
  for (const auto& e : endpoints)
    if (e.id == id) return e.secret;
  return std::nullopt;
}

CommandResult list(const WebhookService& service) {
  auto endpoints = service.store().load_webhook_endpoints();
  if (!endpoints) return endpoints.error();
  return list_json(*endpoints);
}

CommandResult save(const WebhookService& service, CommandContext& context) {
  auto endpoint = context.arg<WebhookEndpoint>("endpoint");
  if (!endpoint) return endpoint.error();
  // Trimmed before the check and the save, so the stored address carries no surrounding blanks.
  endpoint->url = std::string(text::trim(endpoint->url));
  VL_TRY(validate_webhook_endpoint(*endpoint));
  // Only a blank id is replaced. One that is given but not in the store is kept and appended
  // below.
  if (text::trim(endpoint->id).empty()) endpoint->id = crypto::uuid_v4();
  const bool keep_secret = keeps_stored_secret(context, *endpoint);
  if (keep_secret) {
    auto endpoints = service.store().load_webhook_endpoints();
    if (!endpoints) return endpoints.error();
    WebhookEndpoint checked = *endpoint;
    checked.secret = stored_secret(*endpoints, endpoint->id).value_or("");
    VL_TRY(validate_webhook_endpoint(checked));
  }
  // The mark goes only with a secret entered anew or one left out on purpose.
  endpoint->needsSecret = false;
  // Captures the endpoint by reference because the callback completes it with the stored secret.
  // That secret is taken from the list being edited, not from the one loaded earlier, so the saved
  // record matches what it replaces.
  auto saved = service.store().edit([&endpoint, keep_secret](std::vector<WebhookEndpoint>& endpoints) {
    for (auto& stored : endpoints)
      if (stored.id == endpoint->id) {
        // Must run before the assignment below overwrites the stored record. With "abc" stored, an
        // empty secret with "hasSecret" true leaves "abc" in place; with "hasSecret" false the
        // secret becomes empty.
        if (keep_secret) {
          endpoint->secret = stored.secret;
          endpoint->needsSecret = stored.needsSecret;
        }
        stored = *endpoint;
        return;
      }
    endpoints.push_back(*endpoint);
  });
  if (!saved) return saved.error();
  return list_json(*saved);
}

CommandResult remove(const WebhookService& service, CommandContext& context) {
  auto id = context.arg<std::string>("endpointId");
  if (!id) return id.error();
  auto saved = service.store().edit([&id](std::vector<WebhookEndpoint>& endpoints) {
    // An unknown id removes nothing and still answers with the current list.
    std::erase_if(endpoints, [&id](const WebhookEndpoint& e) { return e.id == *id; });
  });
  if (!saved) return saved.error();
  return list_json(*saved);
}

CommandResult test(const WebhookService& service, CommandContext& context) {
  auto endpoint = context.arg<WebhookEndpoint>("endpoint");
  if (!endpoint) return endpoint.error();
  // The test runs on the endpoint as sent, which need not be saved; only a withheld secret comes
  // from the store.
  if (keeps_stored_secret(context, *endpoint)) {
    auto endpoints = service.store().load_webhook_endpoints();
    if (!endpoints) return endpoints.error();
    endpoint->secret = stored_secret(*endpoints, endpoint->id).value_or("");
    // An endpoint still waiting for its secret is refused here, before anything goes over the
    // network.
    for (const auto& e : *endpoints)
      if (e.id == endpoint->id && e.needsSecret) return fail(kSecretNeeded);
  }
  VL_TRY(validate_webhook_endpoint(*endpoint));
  log::info(kTarget, "Sending test webhook to {}", log_host(endpoint->url));
  const auto payload = build_test_webhook_payload(*service.delivery().clock);
  // A delivery that fails is still a successful command: its JSON has "success" false and the
  // error text. Only the steps above produce command errors.
  return deliver_webhook("webhook.test", *endpoint, payload, service.delivery()).to_json();
}

CommandResult availability(const WebhookService& service) {
  auto endpoints = service.store().load_webhook_endpoints();
  if (!endpoints) return endpoints.error();
  std::uint64_t auto_send = 0, total = 0;
  for (const auto& e : *endpoints) {
    // Disabled endpoints count in neither number: with two enabled, one of them sending
    // automatically, and a third disabled but set to send automatically, the answer is 1 of 2.
    if (!e.enabled) continue;
    ++total;
    if (e.autoSend) ++auto_send;
  }
  nlohmann::ordered_json j;
  j["enabled"] = true;
  j["autoSendCount"] = auto_send;
  j["totalCount"] = total;
  return j;
}

CommandResult dispatch(const WebhookService& service, CommandContext& context) {
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto vantiro = context.optional_arg<VantiroContext>("vantiro");
  if (!vantiro) return vantiro.error();
  auto only_auto_send = context.optional_arg<bool>("onlyAutoSend");
  if (!only_auto_send) return only_auto_send.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  // Both optional arguments may be absent: the context is then passed on empty, and the filter for
  // automatic sending is off.
  auto summary = service.dispatch_meeting((*state)->db_manager.pool(), *meeting_id, *vantiro,
                                          only_auto_send->value_or(false));
  if (!summary) return summary.error();
  return summary->to_json();
}

}  // namespace

// Each handler holds its own shared pointer, so the service lives at least as long as the command
// table does.
std::vector<std::pair<std::string_view, CommandFn>> webhook_commands(Service service) {
  return {
      {"webhook_list", [service](CommandContext&) { return list(*service); }},
      {"webhook_save", [service](CommandContext& context) { return save(*service, context); }},
      {"webhook_delete", [service](CommandContext& context) { return remove(*service, context); }},
      {"webhook_test", [service](CommandContext& context) { return test(*service, context); }},
      {"webhook_availability", [service](CommandContext&) { return availability(*service); }},
      {"webhook_dispatch_meeting", [service](CommandContext& context) { return dispatch(*service, context); }},
  };
}

}  // namespace vl::webhooks
