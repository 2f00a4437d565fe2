#pragma once
// The JSON document a webhook receiver gets: the "meeting.completed" payload of one stored
// meeting, cut to the sections an endpoint includes, and the fixed "webhook.test" sample. Every
// object keeps its keys in ascending byte order (nlohmann::json's own order); times are RFC 3339
// in UTC with "+00:00"; seconds are floating-point numbers.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"
#include "webhooks/endpoint.hpp"

namespace vl::webhooks {

// What the interface knows of a meeting from the scheduling service.
struct VantiroContext {
  std::optional<std::string> appointmentId;
  std::vector<std::string> attendeeNames;
  std::optional<std::string> hostEmail;
  std::optional<std::string> hostName;

  // The optional texts may be absent or null; `attendeeNames` absent reads as empty, null fails.
  static Result<VantiroContext> from_json(const nlohmann::json& v);
};

// Reads the meeting, its segments, summary process and action items (the two last only when
// included). Fails with "Meeting <id> not found" or "Failed to load meeting|transcripts|summary|
// action items: ...". Blocking; reads the database only. "sentAt" comes from `clock`.
Result<nlohmann::json> build_meeting_completed_payload(const database::Pool& pool, const std::string& meeting_id,
                                                       const WebhookIncludes& includes,
                                                       const std::optional<VantiroContext>& context,
                                                       const rt::Clock& clock = rt::default_clock());

// The sample of a test delivery: every section, the same apart from its three time stamps.
nlohmann::json build_test_webhook_payload(const rt::Clock& clock = rt::default_clock());

// The summary object of a stored result text ("status" given), as the payload carries it.
nlohmann::json summary_section(const std::string& status, const std::optional<std::string>& result);

// A time as the payload writes it ("2025-01-02T03:04:05.250+00:00").
std::string payload_time(std::chrono::system_clock::time_point at);

}  // namespace vl::webhooks
