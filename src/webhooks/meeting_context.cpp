/*
 * Adds what a meeting's stored calendar link says to the host context: an appointment id taken
 * from the event key and, only when there is one, the link's participants as attendee names.
 */
#include "webhooks/meeting_context.hpp"

#include <utility>

#include "database/repositories/meeting.hpp"
#include "support/text.hpp"

namespace vl::webhooks {
namespace {

constexpr std::string_view kAppointmentKey = "appointment:";

}  // namespace

std::optional<std::string> appointment_of_event_key(const std::optional<std::string>& event_key) {
  if (!event_key || !event_key->starts_with(kAppointmentKey)) return std::nullopt;
  // "appointment: 42 " gives "42"; a key with only spaces after the colon gives none, so a blank
  // id never counts as a link.
  std::string id(text::trim(std::string_view(*event_key).substr(kAppointmentKey.size())));
  if (id.empty()) return std::nullopt;
  return id;
}

Result<std::optional<VantiroContext>> meeting_context(const database::Pool& pool, const std::string& meeting_id,
                                                      std::optional<VantiroContext> host) {
  auto stored = database::find_meeting_event_link(pool, meeting_id);
  if (!stored) return stored.error();
  if (!*stored) return host;
  auto appointment = appointment_of_event_key((*stored)->event_key);
  if (!appointment) return host;
  // A linked meeting yields a context even without a host; its host fields then stay unset.
  VantiroContext context = host.value_or(VantiroContext{});
  context.appointmentId = std::move(appointment);
  context.attendeeNames = database::parse_participants((*stored)->participants);
  return std::optional<VantiroContext>(std::move(context));
}

}  // namespace vl::webhooks
