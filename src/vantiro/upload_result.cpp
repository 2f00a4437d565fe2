/*
 * Builds the two outcomes of an upload that are not errors and writes them as JSON with all three
 * keys present.
 */
#include "vantiro/upload_result.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace vl::vantiro {

SyncTranscriptionResult SyncTranscriptionResult::accepted() { return {true, false, std::nullopt}; }

SyncTranscriptionResult SyncTranscriptionResult::refusal(std::string_view body) {
  // The fallback text is set first, so an unparsable body, a non-object or a non-string `message`
  // leaves it standing; an empty string replaces it.
  SyncTranscriptionResult r{false, true, kUploadRefusedText};
  auto parsed = json::parse_strict(body);
  if (parsed && parsed->is_object()) {
    const auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) r.message = it->get<std::string>();
  }
  return r;
}

nlohmann::ordered_json SyncTranscriptionResult::to_json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["refused"] = refused;
  j["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace vl::vantiro
