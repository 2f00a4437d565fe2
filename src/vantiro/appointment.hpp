#pragma once
// The scheduling service's appointment records, as its appointment answers carry them. They are
// only read: an object (keys exact, unknown keys skipped, a repeated key refused) or an array of
// the fields in declaration order, every position present. Errors are the JSON reader's texts.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::vantiro {

// Every field optional.
struct AppointmentMeetingInfo {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> channel;

  static Result<AppointmentMeetingInfo> from_json(const nlohmann::json& value);
  bool operator==(const AppointmentMeetingInfo&) const = default;
};

// Every field optional.
struct AppointmentMeetingType {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::uint32_t> duration;

  static Result<AppointmentMeetingType> from_json(const nlohmann::json& value);
  bool operator==(const AppointmentMeetingType&) const = default;
};

// One participant; also the element of a calendar event's attendees. Every field optional.
struct AppointmentAttendee {
  std::optional<std::string> email;
  std::optional<std::string> firstname;
  std::optional<std::string> lastname;
  std::optional<std::string> fullname;

  static Result<AppointmentAttendee> from_json(const nlohmann::json& value);
  bool operator==(const AppointmentAttendee&) const = default;
};

// One host; its name keys differ from the attendee's. Every field optional.
struct AppointmentHost {
  std::optional<std::string> email;
  std::optional<std::string> givenName;
  std::optional<std::string> familyName;

  static Result<AppointmentHost> from_json(const nlohmann::json& value);
  bool operator==(const AppointmentHost&) const = default;
};

// One appointment. Only `id` is required (null refused); `start` and `end` stay unparsed.
struct VantiroAppointment {
  std::string id;
  std::optional<std::string> start;
  std::optional<std::string> end;
  // Absent and empty differ: an empty title is a title.
  std::optional<std::string> title;
  std::optional<bool> isCancelled;
  std::optional<AppointmentMeetingInfo> meetingInfo;
  std::optional<AppointmentMeetingType> meetingType;
  std::optional<std::vector<AppointmentAttendee>> attendees;
  std::optional<std::vector<AppointmentHost>> hosts;
  std::optional<std::vector<std::string>> hostIds;

  static Result<VantiroAppointment> from_json(const nlohmann::json& value);
  bool operator==(const VantiroAppointment&) const = default;
};

// One page of the paginated appointments. `data` and `appointments` are separate keys, each read
// and validated on its own; every field optional.
struct PaginatedAppointments {
  std::optional<std::vector<VantiroAppointment>> data;
  std::optional<std::vector<VantiroAppointment>> appointments;
  std::optional<std::uint32_t> total;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> pageSize;

  static Result<PaginatedAppointments> from_json(const nlohmann::json& value);
  bool operator==(const PaginatedAppointments&) const = default;
};

// Answer bodies: the whole text holds one value with optional white space around it. Errors carry
// " at line L column C"; anything after the value is "trailing characters".
Result<std::vector<VantiroAppointment>> read_appointments(std::string_view body);
Result<VantiroAppointment> read_appointment(std::string_view body);
Result<PaginatedAppointments> read_appointment_page(std::string_view body);

}  // namespace vl::vantiro
