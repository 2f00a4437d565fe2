/*
 * Turns the service's appointment JSON into typed records. The read_ functions take a whole answer
 * body and decode it to a record or a list, while each from_json binds keys to members and lets
 * json::read_record fill them. A failure returns the reader's error, so a half-filled record never
 * reaches the caller.
 */
#include "vantiro/appointment.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace vl::vantiro {

Result<AppointmentMeetingInfo> AppointmentMeetingInfo::from_json(const nlohmann::json& value) {
  AppointmentMeetingInfo r;
  // The order of the fields is part of the format, since an array is read by position. Keep it
  // equal to the declaration order when adding a field.
  VL_TRY(json::read_record(value, "AppointmentMeetingInfo",
                           {json::field("name", r.name), json::field("description", r.description),
                            json::field("duration", r.duration), json::field("channel", r.channel)}));
  return r;
}

Result<AppointmentMeetingType> AppointmentMeetingType::from_json(const nlohmann::json& value) {
  AppointmentMeetingType r;
  // As an array, ["m1", "Intro", 30] gives id "m1", title "Intro" and duration 30.
  VL_TRY(json::read_record(value, "AppointmentMeetingType",
                           {json::field("id", r.id), json::field("title", r.title),
                            json::field("duration", r.duration)}));
  return r;
}

Result<AppointmentAttendee> AppointmentAttendee::from_json(const nlohmann::json& value) {
  AppointmentAttendee r;
  VL_TRY(json::read_record(value, "AppointmentAttendee",
                           {json::field("email", r.email), json::field("firstname", r.firstname),
                            json::field("lastname", r.lastname), json::field("fullname", r.fullname)}));
  return r;
}

Result<AppointmentHost> AppointmentHost::from_json(const nlohmann::json& value) {
  AppointmentHost r;
  VL_TRY(json::read_record(value, "AppointmentHost",
                           {json::field("email", r.email), json::field("givenName", r.givenName),
                            json::field("familyName", r.familyName)}));
  return r;
}

Result<VantiroAppointment> VantiroAppointment::from_json(const nlohmann::json& value) {
  VantiroAppointment r;
  // The array form needs all ten positions, with null for an absent value. An appointment with
  // only an id is therefore "a1" followed by nine nulls, while the object form may leave those
  // keys out.
  VL_TRY(json::read_record(value, "VantiroAppointment",
                           {json::field("id", r.id), json::field("start", r.start), json::field("end", r.end),
                            json::field("title", r.title), json::field("isCancelled", r.isCancelled),
                            json::field("meetingInfo", r.meetingInfo), json::field("meetingType", r.meetingType),
                            json::field("attendees", r.attendees), json::field("hosts", r.hosts),
                            json::field("hostIds", r.hostIds)}));
  return r;
}

Result<PaginatedAppointments> PaginatedAppointments::from_json(const nlohmann::json& value) {
  PaginatedAppointments r;
  // An absent list and an empty one stay different here: {"data": []} sets data to an empty list
  // and leaves appointments unset. Code that picks between the two lists depends on that.
  VL_TRY(json::read_record(value, "PaginatedAppointments",
                           {json::field("data", r.data), json::field("appointments", r.appointments),
                            json::field("total", r.total), json::field("page", r.page),
                            json::field("pageSize", r.pageSize)}));
  return r;
}

// Expects a bare array; a page object around the list is an error here and needs
// read_appointment_page.
Result<std::vector<VantiroAppointment>> read_appointments(std::string_view body) {
  return json::decode_text<std::vector<VantiroAppointment>>(body);
}

Result<VantiroAppointment> read_appointment(std::string_view body) {
  return json::decode_text<VantiroAppointment>(body);
}

Result<PaginatedAppointments> read_appointment_page(std::string_view body) {
  return json::decode_text<PaginatedAppointments>(body);
}

}  // namespace vl::vantiro
