#pragma once
// What a stored meeting says about its place in the scheduling service, for the payload's
// "vantiro" block: the appointment it is linked to and, then, its participants as the attendees.
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "support/result.hpp"
#include "webhooks/payload.hpp"

namespace vl::webhooks {

// The appointment id of a calendar event key "appointment:<id>" (the id trimmed); none for any
// other key, or when the id is empty.
std::optional<std::string> appointment_of_event_key(const std::optional<std::string>& event_key);

// `host` (the connected account, or none) with the meeting's appointment id and participants added
// when the meeting is linked to an appointment; the host alone otherwise, and none when neither
// exists. A meeting that is not stored gives `host` unchanged. Blocking; reads the database only.
Result<std::optional<VantiroContext>> meeting_context(const database::Pool& pool, const std::string& meeting_id,
                                                      std::optional<VantiroContext> host);

}  // namespace vl::webhooks
