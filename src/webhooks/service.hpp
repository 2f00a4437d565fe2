#pragma once
// The webhook subsystem's running parts: the endpoint store, what deliveries reach the outside
// through, and the stop that ends their waits at exit. Built once by the composition root.
// Safe from any thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "runtime/cancel_token.hpp"
#include "webhooks/delivery.hpp"
#include "webhooks/payload.hpp"
#include "webhooks/store.hpp"

namespace vl::webhooks {

struct WebhookDispatchSummary {
  bool dispatched = false;
  std::vector<WebhookDeliveryResult> results;

  nlohmann::ordered_json to_json() const;
};

class WebhookService {
 public:
  // `delivery.stop` is replaced by the service's own token.
  WebhookService(std::shared_ptr<WebhookStore> store, DeliveryOptions delivery);
  WebhookService(const WebhookService&) = delete;
  WebhookService& operator=(const WebhookService&) = delete;

  WebhookStore& store() const { return *store_; }
  const DeliveryOptions& delivery() const { return delivery_; }

  // Sends the meeting to every enabled endpoint (only the auto-send ones when `only_auto_send`),
  // one after another in stored order, each with a payload of its own includes. `context` gains the
  // appointment and attendees of the meeting's stored calendar link (see meeting_context). Fails only when
  // the endpoints cannot be loaded; every later failure is one endpoint's result. Blocking.
  Result<WebhookDispatchSummary> dispatch_meeting(const database::Pool& pool, const std::string& meeting_id,
                                                  const std::optional<VantiroContext>& context,
                                                  bool only_auto_send) const;

  // Ends the waits of the deliveries under way (each gives up after its current attempt) and
  // cuts off their transfers. Idempotent.
  void shutdown();
  bool stopping() const { return stop_.is_cancelled(); }

 private:
  std::shared_ptr<WebhookStore> store_;
  rt::CancelToken stop_;
  DeliveryOptions delivery_;
};

}  // namespace vl::webhooks
