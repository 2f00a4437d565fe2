/*
 * Sends one meeting to the stored endpoints and collects a result for each one that qualifies. The
 * context is settled once, before the loop, while the payload is built anew per endpoint because
 * the includes differ. A held endpoint or a failed build becomes a result of its own and the loop
 * goes on. Deliveries watch the service's stop token through the options handed to them.
 */
#include "webhooks/service.hpp"

#include <utility>

#include "support/log.hpp"
#include "webhooks/meeting_context.hpp"

namespace vl::webhooks {

nlohmann::ordered_json WebhookDispatchSummary::to_json() const {
  nlohmann::ordered_json j;
  j["dispatched"] = dispatched;
  j["results"] = nlohmann::ordered_json::array();
  for (const auto& r : results) j["results"].push_back(r.to_json());
  return j;
}

WebhookService::WebhookService(std::shared_ptr<WebhookStore> store, DeliveryOptions delivery)
    : store_(std::move(store)), delivery_(std::move(delivery)) {
  // Points into this object, which is why the service cannot be copied. It must come after the
  // options are moved in, or the caller's pointer would stand.
  delivery_.stop = &stop_;
}

Result<WebhookDispatchSummary> WebhookService::dispatch_meeting(const database::Pool& pool,
                                                                const std::string& meeting_id,
                                                                const std::optional<VantiroContext>& given,
                                                                bool only_auto_send) const {
  auto endpoints = store_->load_webhook_endpoints();
  if (!endpoints) return endpoints.error();
  // The appointment the meeting is linked to, with its participants as the attendees.
  std::optional<VantiroContext> context = given;
  // A link that cannot be read costs only the appointment details: a warning is logged and the
  // given context is used.
  if (auto linked = meeting_context(pool, meeting_id, given))
    context = std::move(linked).value();
  else
    log::warn("app_lib::webhooks::commands", "The calendar link of meeting {} could not be read: {}", meeting_id,
              linked.error_text());
  WebhookDispatchSummary summary;
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.enabled || (only_auto_send && !endpoint.autoSend)) continue;
    // Means that an endpoint qualified, not that a delivery succeeded; it is true even if all
    // results are errors.
    summary.dispatched = true;
    if (endpoint.needsSecret) {
      WebhookDeliveryResult held;
      held.endpointId = endpoint.id;
      held.url = endpoint.url;
      held.error = std::string(kSecretNeeded);
      summary.results.push_back(std::move(held));
      continue;
    }
    auto payload = build_meeting_completed_payload(pool, meeting_id, endpoint.includes, context, *delivery_.clock);
    if (!payload) {
      log::warn("app_lib::webhooks::commands", "Failed to build webhook payload for {}: {}", log_host(endpoint.url),
                payload.error_text());
      WebhookDeliveryResult failed;
      failed.endpointId = endpoint.id;
      failed.url = endpoint.url;
      failed.error = payload.error_text();
      summary.results.push_back(std::move(failed));
      continue;
    }
    summary.results.push_back(deliver_webhook("meeting.completed", endpoint, *payload, delivery_));
  }
  return summary;
}

void WebhookService::shutdown() { stop_.cancel(); }

}  // namespace vl::webhooks
