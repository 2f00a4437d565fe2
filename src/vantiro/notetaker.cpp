/*
 * Reads notetaker entries from parsed JSON and tells whether an entry covers its appointment. The
 * capture field accepts two shapes, a plain string or a single-key object, and both end in the
 * same name lookup. The record reader calls that code through a custom field, so a malformed
 * capture fails the whole entry while an unfamiliar name does not.
 */
#include "vantiro/notetaker.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "support/json.hpp"

namespace vl::vantiro {

namespace {

// Exact names only: "Bot" and "unknown" alike give unknown.
NotetakerCapture capture_from_name(std::string_view name) {
  if (name == "bot") return NotetakerCapture::bot;
  if (name == "connect") return NotetakerCapture::connect;
  if (name == "desktop") return NotetakerCapture::desktop;
  return NotetakerCapture::unknown;
}

}  // namespace

std::string_view capture_name(NotetakerCapture capture) {
  switch (capture) {
    case NotetakerCapture::bot: return "bot";
    case NotetakerCapture::connect: return "connect";
    case NotetakerCapture::desktop: return "desktop";
    case NotetakerCapture::unknown: break;
  }
  return "unknown";
}

Result<NotetakerCapture> read_notetaker_capture(const nlohmann::json& value) {
  if (value.is_string()) return capture_from_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    const std::vector<json::detail::Member> entries = json::detail::members(value);
    // An empty object is refused here too, so front() below has an element. {"bot": null} reads as
    // bot, {"bot": 1} is an error.
    if (entries.size() != 1) return json::invalid_value(value, "map", "map with a single key");
    if (!entries.front().value->is_null()) return json::invalid_type(*entries.front().value, "unit");
    return capture_from_name(entries.front().key);
  }
  return json::invalid_type(value, "string or map");
}

Result<NotetakerMeeting> NotetakerMeeting::from_json(const nlohmann::json& value) {
  NotetakerMeeting r;
  // A missing key keeps the default, unknown. The lambda writes into r by reference, so r must
  // stay alive until read_record returns.
  json::Field capture{"capture", json::Field::Missing::keep, [&r](const nlohmann::json& v) -> Status {
                        auto c = read_notetaker_capture(v);
                        if (!c) return c.error();
                        r.capture = *c;
                        return ok();
                      }};
  VL_TRY(json::read_record(value, "NotetakerMeeting",
                           {json::defaulted("appointmentId", r.appointmentId),
                            json::defaulted("willRecord", r.willRecord), capture,
                            json::defaulted("status", r.status)}));
  return r;
}

bool NotetakerMeeting::covers_appointment() const {
  return willRecord && capture != NotetakerCapture::desktop && appointmentId.has_value();
}

}  // namespace vl::vantiro
