/*
 * Builds the calendar page's data from the scheduling service: the people whose calendars may be
 * opened, and one merged event list for a chosen set of people. For the events, the calendars are
 * fetched in parallel, failures are set aside, and the remaining events become views that are
 * deduplicated by key and sorted by start text. Only the fetching is threaded; merging runs on the
 * calling thread after the last fetch has ended, so it needs no lock. The overloads taking a
 * credential store first build a client and then do the same work.
 */
#include "vantiro/calendar_view.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "support/log.hpp"
#include "support/text.hpp"
#include "vantiro/calendar_fetch.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::commands";

// Both branches name the JSON type because the conditional operator needs one common type for a
// string and a null.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool blank(std::string_view value) { return text::trim(value).empty(); }

// The present ones of the two, in order, joined by one blank.
std::string joined(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  if (first && last) return *first + " " + *last;
  if (first) return *first;
  if (last) return *last;
  return {};
}

// Every calendar of the list, several at once on a bounded set of threads; answers in list order.
std::vector<PersonEvents> fetch_all(const VantiroClient& client, const CalendarEventsQuery& query,
                                    const std::vector<std::string>& user_ids) {
  // One slot per list entry, sized up front: each thread writes only the slots it claimed, so the
  // vector is never resized or shared element by element while threads run.
  std::vector<std::optional<PersonEvents>> slots(user_ids.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one thread. A thread that finishes early
    // takes the next entry, so one slow calendar does not hold up the rest of the list.
    for (std::size_t i = next++; i < user_ids.size(); i = next++)
      slots[i] = fetch_person_events(client, client.user_id(), user_ids[i], query.start, query.end);
  };
  {
    // The inner block matters: the jthread destructors join at its end, so the slots are complete
    // before they are read below.
    std::vector<std::jthread> running;
    const std::size_t threads = std::min(kCalendarFetchThreads, user_ids.size());
    running.reserve(threads);
    // Starts at 1 because the calling thread works too: 3 entries start 2 threads, 20 entries
    // start 7. An empty list starts none and gives an empty answer.
    for (std::size_t t = 1; t < threads; ++t) running.emplace_back(work);
    work();
  }
  std::vector<PersonEvents> out;
  out.reserve(slots.size());
  // Dereferenced without a test because every index below the size was claimed and filled before
  // the join.
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace

nlohmann::ordered_json CalendarAttendeeView::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["email"] = text_or_null(email);
  return j;
}

nlohmann::ordered_json CalendarEventView::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CalendarAttendeeView& a : attendees) list.push_back(a.to_json());
  nlohmann::ordered_json j;
  // ordered_json writes keys in the order they are inserted, so the order of these lines is the
  // order in the output.
  j["eventKey"] = eventKey;
  j["appointmentId"] = text_or_null(appointmentId);
  j["title"] = title;
  j["start"] = start;
  j["end"] = end;
  j["attendees"] = std::move(list);
  j["origin"] = origin;
  j["allDay"] = allDay;
  j["meetingLink"] = text_or_null(meetingLink);
  j["ownerUserId"] = text_or_null(ownerUserId);
  j["ownerName"] = text_or_null(ownerName);
  return j;
}

std::vector<CalendarAttendeeView> attendee_views(const std::optional<std::vector<AppointmentAttendee>>& attendees) {
  std::vector<CalendarAttendeeView> out;
  if (!attendees) return out;
  for (const AppointmentAttendee& a : *attendees) {
    std::optional<std::string> name;
    // Blankness is tested on trimmed text, but the name is kept untrimmed. A full name of two
    // blanks with first name "Ann" and no last name gives "Ann".
    if (a.fullname && !blank(*a.fullname)) {
      name = a.fullname;
    } else if (std::string parts = joined(a.firstname, a.lastname); !blank(parts)) {
      name = std::move(parts);
    } else if (a.email) {
      name = a.email;
    }
    if (name) out.push_back({std::move(*name), a.email});
  }
  return out;
}

std::optional<CalendarEventView> to_calendar_event_view(const VantiroCalendarEvent& event, const CalendarOwner& owner) {
  // Tested before a key is built, so a cancelled event never reaches the duplicate check in
  // calendar_events().
  if (event.isCancelled.value_or(false)) return std::nullopt;
  CalendarEventView view;
  if (event.eventKey)
    view.eventKey = *event.eventKey;
  else if (event.appointmentId)
    view.eventKey = "appointment:" + *event.appointmentId;
  else
    view.eventKey = event.origin + ":" + event.start + ":" + event.title;
  view.appointmentId = event.appointmentId;
  view.title = event.title;
  view.start = event.start;
  view.end = event.end;
  view.attendees = attendee_views(event.attendees);
  view.origin = event.origin;
  view.allDay = event.allDay.value_or(false);
  if (event.meetingLink && !blank(*event.meetingLink)) view.meetingLink = event.meetingLink;
  view.ownerUserId = owner.user_id;
  view.ownerName = owner.name;
  return view;
}

std::unordered_map<std::string, std::string> owner_names_by_id(
    const std::optional<std::vector<CalendarPerson>>& people) {
  std::unordered_map<std::string, std::string> out;
  if (!people) return out;
  for (const CalendarPerson& p : *people) out.insert_or_assign(p.id, p.name);
  return out;
}

Result<CalendarScopes> calendar_scopes(const VantiroClient& client) {
  auto answer = client.get_json<ScopesResponse>("/scopes");
  if (!answer) return answer.error();
  std::vector<CalendarPerson> people;
  if (answer->user) people = std::move(answer->user->items);
  // Matched by id, not by name, so a namesake of the signed-in user stays in the list.
  std::erase_if(people, [&](const CalendarPerson& p) { return p.id == client.user_id(); });

  std::vector<std::pair<std::string, CalendarPerson>> keyed;
  keyed.reserve(people.size());
  // std::move is only a cast here: the person is moved from inside emplace_back, after to_lower
  // has already read the name. Each lower-case key is thus computed once instead of at every
  // comparison.
  for (CalendarPerson& p : people) keyed.emplace_back(text::to_lower(p.name), std::move(p));
  // std::string compares its bytes as unsigned values.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CalendarScopes scopes{client.user_id(), {}};
  for (auto& [key, person] : keyed) scopes.people.push_back(std::move(person));
  return scopes;
}

Result<std::vector<CalendarEventView>> calendar_events(const VantiroClient& client, const CalendarEventsQuery& query) {
  const std::string& me = client.user_id();
  const std::vector<std::string> user_ids = query.user_ids.empty() ? std::vector<std::string>{me} : query.user_ids;
  const bool several = user_ids.size() >= 2;
  const auto names = owner_names_by_id(query.people);

  std::vector<CalendarEventView> merged;
  std::unordered_set<std::string> seen;
  std::optional<Error> first_error;
  // Answers come in the order of the requested ids whatever order the fetches ended in, which
  // makes the first error and the surviving duplicate predictable.
  for (PersonEvents& answer : fetch_all(client, query, user_ids)) {
    if (!answer.events) {
      log::warn(kTarget, "Calendar for {} unavailable: {}", answer.person_id, answer.events.error_text());
      if (!first_error) first_error = answer.events.error();
      continue;
    }
    CalendarOwner owner;
    // The same id listed twice also counts as several, so even the user's own events then carry an
    // owner. The owner's name stays null when the query's people lack that id.
    if (several || answer.person_id != me) {
      owner.user_id = answer.person_id;
      if (auto it = names.find(answer.person_id); it != names.end()) owner.name = it->second;
    }
    for (const VantiroCalendarEvent& event : *answer.events) {
      auto view = to_calendar_event_view(event, owner);
      // The first calendar in the list that holds a key keeps the event and its owner. A cancelled
      // copy yields no view and records no key, so a live copy from a later calendar is still
      // added.
      if (!view || !seen.insert(view->eventKey).second) continue;
      merged.push_back(std::move(*view));
    }
  }
  // One failed calendar next to one that answered with no events is still an error, while a single
  // event from any calendar hides the failure from the caller. No events and no failure give an
  // empty list.
  if (merged.empty() && first_error) return *first_error;
  // Stable, so events with equal start texts keep the order in which their calendars were listed.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const CalendarEventView& a, const CalendarEventView& b) { return a.start < b.start; });
  return merged;
}

Result<CalendarScopes> calendar_scopes(const CredentialStore& store) {
  auto client = VantiroClient::from_credentials(store);
  if (!client) return client.error();
  return calendar_scopes(*client);
}

Result<std::vector<CalendarEventView>> calendar_events(const CredentialStore& store, const CalendarEventsQuery& query) {
  auto client = VantiroClient::from_credentials(store);
  if (!client) return client.error();
  return calendar_events(*client, query);
}

}  // namespace vl::vantiro
