/*
 * Writes a model's status in two forms, a line of text for logs and a JSON value. Both switch on
 * the kind and read just the fields that belong to it.
 */
#include "speech/model_status.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/debug_quoted.hpp"

namespace vl::speech {

std::string SpeechModelStatus::log_form() const {
  switch (kind) {
    case Kind::Available: return "Available";
    case Kind::Missing: return "Missing";
    // Doubled braces are fmt's escape for literal ones; the uint8_t prints as a number, not a
    // character.
    case Kind::Downloading: return fmt::format("Downloading {{ progress: {} }}", progress);
    case Kind::Error: return fmt::format("Error({})", debug_quoted(error));
    case Kind::Corrupted:
      return fmt::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", file_size, expected_min_size);
  }
  return {};
}

nlohmann::ordered_json status_to_json(const SpeechModelStatus& status) {
  using J = nlohmann::ordered_json;
  switch (status.kind) {
    case SpeechModelStatus::Kind::Available: return "Available";
    case SpeechModelStatus::Kind::Missing: return "Missing";
    case SpeechModelStatus::Kind::Downloading: return J{{"Downloading", J{{"progress", status.progress}}}};
    case SpeechModelStatus::Kind::Error: return J{{"Error", status.error}};
    case SpeechModelStatus::Kind::Corrupted:
      return J{{"Corrupted", J{{"file_size", status.file_size}, {"expected_min_size", status.expected_min_size}}}};
  }
  // Reached only when kind holds a value outside the enum; log_form() gives an empty text there.
  return nullptr;
}

}  // namespace vl::speech
