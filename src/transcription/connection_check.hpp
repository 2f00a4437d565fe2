#pragma once
// The connection check of a transcription service the settings page or the first launch is about
// to save: the fields are assembled as a save would store them, then one short test clip goes to
// the service exactly as a recording's segment would. Nothing is stored.
#include <chrono>
#include <optional>
#include <string>

#include "support/result.hpp"
#include "transcription/cloud_credentials.hpp"
#include "transcription/custom_endpoint_settings.hpp"

namespace vl::transcription {

inline constexpr std::chrono::seconds kConnectionCheckLimit{30};

// One second of a quiet tone at 16 kHz: loud enough to pass the silence gate, and a clip that
// costs next to nothing at a paid service.
std::vector<float> connection_check_clip();

// Where the clip went: the address (without credentials) and its form, "inference" (a speech
// server's own /inference), "transcriptions" (/audio/transcriptions) or "listen" (deepgram).
// `use_endpoint`: set when the typed bare address answered only at its /inference, the address
// to keep in its place.
struct CheckedAddress {
  std::string address;
  std::string form;
  std::optional<std::string> use_endpoint{};
};

// Succeeds when the service transcribed the clip (an empty text counts: a tone holds no words).
// Fails with the save's refusal texts, or with one sentence in plain words that says what went
// wrong (not reached, key refused, no transcription interface at the address, model refused,
// busy, the service's own fault), the HTTP status in brackets where there was one (a bare address
// answered 404 is tried at its /inference first); a service on this computer is not said to need
// the internet connection. A server's own text never reaches it, and neither does the key.
// Blocking: run it on the model executor.
Result<CheckedAddress> test_custom_transcript_connection(shell::App& app, const AccountAuthResolver& resolve,
                                         const CustomEndpointInput& input,
                                         std::chrono::milliseconds limit = kConnectionCheckLimit);

}  // namespace vl::transcription
