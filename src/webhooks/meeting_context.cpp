#include "webhooks/meeting_context.hpp"

#include <utility>

#include "database/repositories/meeting.hpp"
#include "support/text.hpp"

namespace vl::webhooks {
namespace {

constexpr std::string_view kAppointmentKey = "appointment:";

struct StoredLink {
  std::optional<std::string> event_key;
  std::optional<std::string> participants;
};

}  // namespace

std::optional<std::string> appointment_of_event_key(const std::optional<std::string>& event_key) {
  if (!event_key || !event_key->starts_with(kAppointmentKey)) return std::nullopt;
  std::string id(text::trim(std::string_view(*event_key).substr(kAppointmentKey.size())));
  if (id.empty()) return std::nullopt;
  return id;
}

Result<std::optional<VantiroContext>> meeting_context(const database::Pool& pool, const std::string& meeting_id,
                                                      std::optional<VantiroContext> host) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT calendar_event_key, participants FROM meetings WHERE id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  auto stored = select->fetch_optional<StoredLink>([](const database::Row& row) -> Result<StoredLink> {
    StoredLink out;
    VL_TRY(database::read_into(row, "calendar_event_key", out.event_key));
    VL_TRY(database::read_into(row, "participants", out.participants));
    return out;
  });
  if (!stored) return stored.error();
  if (!*stored) return host;
  auto appointment = appointment_of_event_key((*stored)->event_key);
  if (!appointment) return host;
  VantiroContext context = host.value_or(VantiroContext{});
  context.appointmentId = std::move(appointment);
  context.attendeeNames = database::parse_participants((*stored)->participants);
  return std::optional<VantiroContext>(std::move(context));
}

}  // namespace vl::webhooks
