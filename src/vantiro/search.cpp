/*
 * Converts the search records between JSON and C++ values. Reading goes through json::read_record,
 * which is given the keys in order with the members to fill, and the first failure is returned
 * instead of a half-filled record. The CRM answer nests: a response holds rows, a row holds a
 * contact, and a contact may hold a company. Writing builds ordered JSON, so the order of the
 * assignments is the order of the keys.
 */
#include "vantiro/search.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace vl::vantiro {

namespace {

// Keeps a key present when its value is absent: an empty optional becomes null, while an unread
// count of 0 stays 0.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<ConversationHit> ConversationHit::from_json(const nlohmann::json& value) {
  ConversationHit r;
  // The order of this list is also the order of the array form. The last five are defaulted, so an
  // array of just source and id is enough.
  VL_TRY(json::read_record(value, "ConversationHit",
                           {json::field("source", r.source), json::field("id", r.id),
                            json::defaulted("contactName", r.contactName),
                            json::defaulted("lastMessagePreview", r.lastMessagePreview),
                            json::defaulted("lastMessageAt", r.lastMessageAt),
                            json::defaulted("unreadCount", r.unreadCount),
                            json::defaulted("lastMessageDirection", r.lastMessageDirection)}));
  return r;
}

nlohmann::ordered_json ConversationHit::to_json() const {
  nlohmann::ordered_json j;
  j["source"] = source;
  j["id"] = id;
  j["contactName"] = or_null(contactName);
  j["lastMessagePreview"] = or_null(lastMessagePreview);
  j["lastMessageAt"] = or_null(lastMessageAt);
  j["unreadCount"] = or_null(unreadCount);
  j["lastMessageDirection"] = or_null(lastMessageDirection);
  return j;
}

Result<ConversationsResponse> ConversationsResponse::from_json(const nlohmann::json& value) {
  ConversationsResponse r;
  VL_TRY(json::read_record(value, "ConversationsResponse", {json::defaulted("conversations", r.conversations)}));
  return r;
}

Result<CrmCompany> CrmCompany::from_json(const nlohmann::json& value) {
  CrmCompany r;
  VL_TRY(json::read_record(value, "CrmCompany", {json::field("name", r.name)}));
  return r;
}

Result<CrmContact> CrmContact::from_json(const nlohmann::json& value) {
  CrmContact r;
  // Unlike the conversation's trailing fields, these are not defaulted: an array needs all seven
  // positions, even where the member is optional.
  VL_TRY(json::read_record(value, "CrmContact",
                           {json::field("id", r.id), json::field("firstName", r.firstName),
                            json::field("lastName", r.lastName), json::field("email", r.email),
                            json::field("phoneNumber", r.phoneNumber), json::field("employer", r.employer),
                            json::field("crmCompany", r.crmCompany)}));
  return r;
}

Result<CrmRow> CrmRow::from_json(const nlohmann::json& value) {
  CrmRow r;
  VL_TRY(json::read_record(value, "CrmRow",
                           {json::field("item", r.item), json::field("nextAppointmentIso", r.nextAppointmentIso)}));
  return r;
}

Result<CrmResponse> CrmResponse::from_json(const nlohmann::json& value) {
  CrmResponse r;
  // Defaulted, so an answer without the key yields no rows instead of an error.
  VL_TRY(json::read_record(value, "CrmResponse", {json::defaulted("result", r.result)}));
  return r;
}

// Has no reader beside it, because hits are built in code from CRM rows.
nlohmann::ordered_json ContactHit::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["email"] = or_null(email);
  j["phone"] = or_null(phone);
  j["company"] = or_null(company);
  j["nextAppointment"] = or_null(nextAppointment);
  return j;
}

}  // namespace vl::vantiro
