#pragma once
// The transcript upload's answer to the interface: accepted, or refused by the service (409).
// Other failures of an upload are the command's error text, not this record.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vl::vantiro {

inline constexpr const char* kUploadRefusedText = "vantiro refused this upload for this appointment.";

// Exactly one of `ok` and `refused` is true; only written.
struct SyncTranscriptionResult {
  bool ok = false;
  bool refused = false;
  // Null when accepted.
  std::optional<std::string> message;

  static SyncTranscriptionResult accepted();
  // The 409 answer's `message` when its body is a JSON object with a string there, else
  // kUploadRefusedText.
  static SyncTranscriptionResult refusal(std::string_view body);

  nlohmann::ordered_json to_json() const;
  bool operator==(const SyncTranscriptionResult&) const = default;
};

}  // namespace vl::vantiro
