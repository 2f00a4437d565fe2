/*
 * Converts the history records between their structs and JSON. Workspace reads and writes its
 * lists through the Entry and Replacement conversions, and a failed read passes its error up.
 * to_json gives the ordered form, and to_store_value derives the stored form from it.
 */
#include "dictation/history_records.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "support/json.hpp"

namespace vl::dictation {

// The order of the fields passed to read_record is also the order of the array form, so moving one
// changes which arrays can be read.
Result<Entry> Entry::from_json(const nlohmann::json& value) {
  Entry e;
  VL_TRY(json::read_record(value, "Entry",
                           {json::field("id", e.id), json::field("createdAt", e.createdAt),
                            json::field("rawText", e.rawText), json::field("text", e.text),
                            json::field("durationSeconds", e.durationSeconds),
                            json::field("transcribeMs", e.transcribeMs), json::field("appName", e.appName),
                            json::field("language", e.language)}));
  // A duration past the float range would be written as null and leave the history unreadable.
  if (!std::isfinite(e.durationSeconds)) {
    // Index 4 is the place of durationSeconds in the field list above, counted from 0; it has to
    // move along with that field.
    const nlohmann::json& duration = value.is_array() ? value.at(4) : value.at("durationSeconds");
    return json::invalid_value(duration, "f32");
  }
  return e;
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json Entry::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["createdAt"] = createdAt;
  j["rawText"] = rawText;
  j["text"] = text;
  j["durationSeconds"] = json::f32(durationSeconds);
  j["transcribeMs"] = transcribeMs;
  j["appName"] = appName;
  j["language"] = language;
  return j;
}

Result<Replacement> Replacement::from_json(const nlohmann::json& value) {
  Replacement r;
  VL_TRY(json::read_record(value, "Replacement",
                           {json::field("id", r.id), json::field("heard", r.heard),
                            json::field("corrected", r.corrected), json::field("learned", r.learned)}));
  return r;
}

nlohmann::ordered_json Replacement::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["heard"] = heard;
  j["corrected"] = corrected;
  j["learned"] = learned;
  return j;
}

Result<Workspace> Workspace::from_json(const nlohmann::json& value) {
  Workspace w;
  VL_TRY(json::read_record(value, "Workspace",
                           {json::defaulted("entries", w.entries), json::defaulted("replacements", w.replacements)}));
  return w;
}

nlohmann::ordered_json Workspace::to_json() const {
  nlohmann::ordered_json entry_list = nlohmann::ordered_json::array();
  for (const Entry& e : entries) entry_list.push_back(e.to_json());
  nlohmann::ordered_json replacement_list = nlohmann::ordered_json::array();
  for (const Replacement& r : replacements) replacement_list.push_back(r.to_json());
  nlohmann::ordered_json j;
  j["entries"] = std::move(entry_list);
  j["replacements"] = std::move(replacement_list);
  return j;
}

// Going through text turns the ordered object into a plain nlohmann::json, whose objects sort
// their keys.
nlohmann::json Workspace::to_store_value() const {
  // The file holds each duration widened to 64 bits (2.3f is stored as 2.299999952316284), as
  // other readers of the file expect; the answers keep the float's shortest text.
  nlohmann::json stored = nlohmann::json::parse(json::dump_compact(to_json()));
  // Array order survives the round trip, so index i names the same entry on both sides. With no
  // entries the loop does not run and the empty array stays.
  for (std::size_t i = 0; i < entries.size(); ++i)
    stored["entries"][i]["durationSeconds"] = static_cast<double>(entries[i].durationSeconds);
  return stored;
}

}  // namespace vl::dictation
