/*
 * Passes the page's transcript uploads, calendar reads and searches to the scheduling service.
 * Each handler checks its arguments, loads the credential store for that one call, runs the
 * request and converts the result to JSON, stopping at the first error. Lists go through one
 * shared converter, and the two searches share one template that differs only in the function it
 * runs.
 */
#include "app/handlers/vantiro_service_commands.hpp"

#include <nlohmann/json.hpp>

#include "vantiro/calendar_view.hpp"
#include "vantiro/search_commands.hpp"
#include "vantiro/upload.hpp"

namespace vl::app {
namespace {

// Starts from an explicit array, so an empty list is sent as [] and not as null, and keeps the
// order of the items. T needs a to_json member.
template <class T>
nlohmann::ordered_json json_list(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

CommandResult sync_transcription(CommandContext& context) {
  vantiro::TranscriptionUpload upload;
  auto id = context.arg<std::string>("appointmentId");
  if (!id) return id.error();
  upload.appointment_id = std::move(*id);
  // Pairs each optional argument with the field of the upload it fills. The pointers refer to the
  // local upload, and a part the page left out becomes an empty optional. Only appointmentId is
  // required.
  for (auto [key, slot] : {std::pair{"transcription", &upload.transcription}, std::pair{"summary", &upload.summary},
                           std::pair{"actualStartAt", &upload.actual_start_at},
                           std::pair{"actualEndAt", &upload.actual_end_at}}) {
    auto value = context.optional_arg<std::string>(key);
    if (!value) return value.error();
    *slot = std::move(*value);
  }
  // The store is loaded after all arguments have been read, so a malformed request fails without
  // touching the stored account.
  auto store = vantiro::credential_store(context.app());
  if (!store) return store.error();
  auto result = vantiro::sync_transcription(*store, upload);
  if (!result) return result.error();
  return result->to_json();
}

CommandResult get_calendar_scopes(CommandContext& context) {
  auto store = vantiro::credential_store(context.app());
  if (!store) return store.error();
  auto scopes = vantiro::calendar_scopes(*store);
  if (!scopes) return scopes.error();
  return scopes->to_json();
}

CommandResult get_calendar_events(CommandContext& context) {
  auto start = context.arg<std::string>("start");
  if (!start) return start.error();
  auto end = context.arg<std::string>("end");
  if (!end) return end.error();
  auto user_ids = context.arg<std::vector<std::string>>("userIds");
  if (!user_ids) return user_ids.error();
  auto people = context.optional_arg<std::vector<vantiro::CalendarPerson>>("people");
  if (!people) return people.error();
  auto store = vantiro::credential_store(context.app());
  if (!store) return store.error();
  // The values are moved out of the argument results, which must not be read after this line. The
  // order follows the fields of the query: start, end, user ids, people.
  const vantiro::CalendarEventsQuery query{std::move(*start), std::move(*end), std::move(*user_ids), std::move(*people)};
  auto events = vantiro::calendar_events(*store, query);
  if (!events) return events.error();
  return json_list(*events);
}

// A query too short is answered before the account store is looked at.
template <class Search>
CommandResult search(CommandContext& context, Search run) {
  auto query = context.arg<std::string>("query");
  if (!query) return query.error();
  // A query that search_text turns down gets an empty list, the same shape as a search without
  // hits, so the page needs no special case. The accepted query is passed on below as it was sent.
  if (!vantiro::search_text(*query)) return nlohmann::ordered_json::array();
  auto store = vantiro::credential_store(context.app());
  if (!store) return store.error();
  auto hits = run(*store, *query);
  if (!hits) return hits.error();
  return json_list(*hits);
}

}  // namespace

std::vector<std::pair<std::string_view, CommandFn>> vantiro_service_commands() {
  return {
      {"vantiro_sync_transcription", sync_transcription},
      {"vantiro_get_calendar_scopes", get_calendar_scopes},
      {"vantiro_get_calendar_events", get_calendar_events},
      {"vantiro_search_contacts",
       [](CommandContext& context) {
         // The wrapper fixes which search runs; the argument checks, the store and the error
         // replies stay in the shared template.
         return search(context, [](const vantiro::CredentialStore& store, const std::string& query) {
           return vantiro::search_contacts(store, query);
         });
       }},
      {"vantiro_search_conversations",
       [](CommandContext& context) {
         return search(context, [](const vantiro::CredentialStore& store, const std::string& query) {
           return vantiro::search_conversations(store, query);
         });
       }},
  };
}

}  // namespace vl::app
