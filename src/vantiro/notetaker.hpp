#pragma once
// One entry of the notetaker's upcoming meetings. Read from a value that is already parsed (with
// json::parse_strict), so a repeated key holds its last value and errors carry no position.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::vantiro {

// How the notetaker captures a meeting; any name it does not know reads as unknown.
enum class NotetakerCapture { bot, connect, desktop, unknown };

std::string_view capture_name(NotetakerCapture capture);

// A string names the value and is never an error; an object must hold exactly one key, naming the
// value, whose value is null. Anything else is "invalid type: ..., expected string or map".
Result<NotetakerCapture> read_notetaker_capture(const nlohmann::json& value);

// Every key may be missing. `appointmentId` and `status` take null as absent; `willRecord` and
// `capture` refuse null. The array form may be short (the rest defaults) but not above four.
struct NotetakerMeeting {
  std::optional<std::string> appointmentId;
  bool willRecord = false;
  NotetakerCapture capture = NotetakerCapture::unknown;
  std::optional<std::string> status;

  static Result<NotetakerMeeting> from_json(const nlohmann::json& value);

  // True when the notetaker records `appointmentId`: it will record, not from the desktop, and the
  // entry names an appointment. An unknown capture counts like bot and connect.
  bool covers_appointment() const;

  bool operator==(const NotetakerMeeting&) const = default;
};

}  // namespace vl::vantiro
