// The scheduling service's answers on any text. The first byte chooses the record; the rest is
// the answer body. Records that are also written to the interface must read back from what they
// write, and write the same again.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "support/json.hpp"
#include "vantiro/appointment.hpp"
#include "vantiro/calendar_event.hpp"
#include "vantiro/client.hpp"
#include "vantiro/current_user.hpp"
#include "vantiro/notetaker.hpp"
#include "vantiro/search.hpp"
#include "vantiro/upcoming.hpp"
#include "vantiro/upload_result.hpp"

namespace {

namespace json = vl::json;

// Used for records that are not written back here. A refusal also has its error text built, so the
// message code meets the same odd input; a value that reads is dropped.
template <class T>
void read_only(std::string_view text) {
  auto value = json::decode_text<T>(text);
  if (!value) (void)value.error_text();
}

// T needs a decoder, to_json and operator==. The two checks differ: equality finds a field lost or
// changed on the way, while comparing the texts finds a difference that operator== does not look
// at.
template <class T>
void read_and_write(std::string_view text) {
  auto value = json::decode_text<T>(text);
  if (!value) return;
  const std::string first = json::dump_compact(value->to_json());
  auto again = json::decode_text<T>(first);
  if (!again || !(*again == *value)) std::abort();  // what was written reads back as something else
  if (json::dump_compact(again->to_json()) != first) std::abort();
}

void notetaker_entries(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return;
  // These point into `parsed`, which must stay alive and unchanged while the loop below runs.
  std::vector<const nlohmann::json*> entries;
  if (parsed->is_array()) {
    for (const auto& e : *parsed) entries.push_back(&e);
  } else {
    entries.push_back(&*parsed);
  }
  for (const nlohmann::json* e : entries) {
    // An entry that does not decode is passed over, so the ones after it are still read.
    auto entry = json::decode<vl::vantiro::NotetakerMeeting>(*e);
    // An entry that says it covers an appointment must carry that appointment's id.
    if (entry && entry->covers_appointment() && !entry->appointmentId) std::abort();
  }
}

// The scheduler's list and payloads are built from the calendar answer's own texts.
void calendar_meetings(std::string_view text) {
  auto events = vl::vantiro::read_calendar_events(text);
  if (!events) return;
  // The instant is a fixed value and not the clock, so an input gives the same list on every
  // replay.
  const auto list = vl::vantiro::upcoming_meetings(*events, nullptr, vl::vantiro::EventInstant{});
  (void)json::dump_compact(vl::vantiro::to_json(list));
  for (const auto& e : *events) (void)json::dump_compact(vl::vantiro::MeetingEvent::from_event(e).to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vl::fuzz::quiet_log(), true);
  (void)quiet;
  // Must come before data[0] is read and before size - 1, which would wrap round at zero.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 23 picks case 3. Changing the divisor or the case order sends saved inputs to
  // other readers.
  switch (data[0] % 10) {
    case 0: (void)vl::vantiro::read_appointments(text); break;
    case 1: (void)vl::vantiro::read_appointment_page(text); break;
    case 2: notetaker_entries(text); break;
    case 3: calendar_meetings(text); break;
    case 4: read_only<vl::vantiro::CalendarV2Response>(text); break;
    case 5: read_only<vl::vantiro::ScopesResponse>(text); break;
    case 6: read_and_write<vl::vantiro::CalendarPerson>(text); break;
    case 7: read_only<vl::vantiro::ConversationsResponse>(text); break;
    case 8: read_and_write<vl::vantiro::ConversationHit>(text); break;
    // One text is read three ways, each whether or not the others accept it: as contact rows, as
    // the message of a refused upload, and as a user.
    case 9: {
      if (auto crm = json::decode_text<vl::vantiro::CrmResponse>(text)) {
        for (const auto& row : crm->result) (void)json::dump_compact(vl::vantiro::contact_hit_from_row(row).to_json());
      }
      (void)json::dump_compact(vl::vantiro::SyncTranscriptionResult::refusal(text).to_json());
      if (auto user = json::decode_text<vl::vantiro::VantiroUser>(text)) {
        (void)user->display_name();
        (void)vl::vantiro::debug_optional(user->email);
      }
      break;
    }
  }
  return 0;
}
