/*
 * Reads the service's calendar and scope answers into records and writes people and scopes back as
 * JSON. Each from_json lists its keys for json::read_record and returns its error on failure.
 * CalendarScopes::to_json builds on CalendarPerson::to_json, and both use ordered_json so that
 * keys keep the order in which they are assigned.
 */
#include "vantiro/calendar_event.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace vl::vantiro {

namespace {

// Writes an absent text as null rather than leaving the key out, so the written object always has
// the same keys.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<VantiroCalendarEvent> VantiroCalendarEvent::from_json(const nlohmann::json& value) {
  VantiroCalendarEvent r;
  // Order matters for the array form: position 0 is eventKey and position 9 is meetingLink.
  VL_TRY(json::read_record(value, "VantiroCalendarEvent",
                           {json::field("eventKey", r.eventKey), json::field("appointmentId", r.appointmentId),
                            json::field("title", r.title), json::field("start", r.start),
                            json::field("end", r.end), json::field("attendees", r.attendees),
                            json::field("origin", r.origin), json::field("allDay", r.allDay),
                            json::field("isCancelled", r.isCancelled),
                            json::field("meetingLink", r.meetingLink)}));
  return r;
}

Result<CalendarV2Response> CalendarV2Response::from_json(const nlohmann::json& value) {
  CalendarV2Response r;
  // defaulted, unlike field, lets a plain list be missing: {} gives no events, while {"events":
  // null} is an error.
  VL_TRY(json::read_record(value, "CalendarV2Response", {json::defaulted("events", r.events)}));
  return r;
}

Result<CalendarPerson> CalendarPerson::from_json(const nlohmann::json& value) {
  CalendarPerson r;
  // The two defaulted fields must stay last, as the array form can only be shortened from its end:
  // ["p1", "Ann"] is a complete person.
  VL_TRY(json::read_record(value, "CalendarPerson",
                           {json::field("id", r.id), json::field("name", r.name),
                            json::defaulted("email", r.email), json::defaulted("photoUrl", r.photoUrl)}));
  return r;
}

nlohmann::ordered_json CalendarPerson::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["email"] = text_or_null(email);
  j["photoUrl"] = text_or_null(photoUrl);
  return j;
}

Result<ScopeGroup> ScopeGroup::from_json(const nlohmann::json& value) {
  ScopeGroup r;
  VL_TRY(json::read_record(value, "ScopeGroup", {json::defaulted("items", r.items)}));
  return r;
}

Result<ScopesResponse> ScopesResponse::from_json(const nlohmann::json& value) {
  ScopesResponse r;
  // user is an optional, so null is accepted here, unlike for the plain lists above.
  VL_TRY(json::read_record(value, "ScopesResponse", {json::defaulted("user", r.user)}));
  return r;
}

nlohmann::ordered_json CalendarScopes::to_json() const {
  // Created as an array explicitly, so that no people are written as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CalendarPerson& p : people) list.push_back(p.to_json());
  nlohmann::ordered_json j;
  j["meId"] = meId;
  j["people"] = std::move(list);
  return j;
}

Result<std::vector<VantiroCalendarEvent>> read_calendar_events(std::string_view body) {
  return json::decode_text<std::vector<VantiroCalendarEvent>>(body);
}

}  // namespace vl::vantiro
