/*
 * Converts the back end's profile records from and to JSON and writes the bodies of the profile
 * requests. Reading goes through the shared record reader, which fills a local Profile field by
 * field; writing builds ordered_json values, whose keys keep the order given here.
 */
#include "local_backend/profile.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace vl::local_backend {

Result<Profile> Profile::from_json(const nlohmann::json& value) {
  Profile p;
  // On a reading error VL_TRY returns at once, so a half-filled profile never reaches the caller.
  VL_TRY(json::read_record(value, "Profile",
                           {json::field("id", p.id), json::field("name", p.name), json::field("email", p.email),
                            json::field("company", p.company), json::field("position", p.position),
                            json::field("created_at", p.created_at), json::field("updated_at", p.updated_at)}));
  return p;
}

nlohmann::ordered_json Profile::to_json() const {
  // An absent value becomes null and its key stays: an empty name is written as "name":null.
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  return nlohmann::ordered_json{{"id", id},
                                {"name", optional(name)},
                                {"email", email},
                                {"company", optional(company)},
                                {"position", optional(position)},
                                {"created_at", created_at},
                                {"updated_at", updated_at}};
}

std::string GetProfileRequest::to_json_text() const {
  return json::dump_compact(nlohmann::ordered_json{{"email", email}});
}

std::string SaveProfileRequest::to_json_text() const {
  return json::dump_compact(nlohmann::ordered_json{{"id", id}, {"email", email}});
}

std::string UpdateProfileRequest::to_json_text() const {
  // Empty strings are written too, as "", so a caller cannot leave a field out.
  return json::dump_compact(nlohmann::ordered_json{{"email", email}, {"company", company}, {"position", position}});
}

}  // namespace vl::local_backend
