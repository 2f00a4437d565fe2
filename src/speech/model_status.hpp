#pragma once
// The state of a speech model's files on disk, shared by every speech-model record.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace vl::speech {

struct SpeechModelStatus {
  enum class Kind { Available, Missing, Downloading, Error, Corrupted };

  Kind kind = Kind::Missing;
  std::uint8_t progress = 0;            // Downloading
  std::string error;                    // Error
  std::uint64_t file_size = 0;          // Corrupted
  std::uint64_t expected_min_size = 0;  // Corrupted

  static SpeechModelStatus available() { return {Kind::Available, 0, {}, 0, 0}; }
  static SpeechModelStatus missing() { return {Kind::Missing, 0, {}, 0, 0}; }
  static SpeechModelStatus downloading(std::uint8_t p) { return {Kind::Downloading, p, {}, 0, 0}; }
  static SpeechModelStatus failed(std::string text) { return {Kind::Error, 0, std::move(text), 0, 0}; }
  static SpeechModelStatus corrupted(std::uint64_t size, std::uint64_t min) {
    return {Kind::Corrupted, 0, {}, size, min};
  }

  bool operator==(const SpeechModelStatus&) const = default;

  // "Available", "Downloading { progress: 42 }", "Error(\"text\")", "Corrupted { file_size: .. }".
  std::string log_form() const;
};

// "Available" / {"Downloading":{"progress":42}} / {"Error":"text"} /
// {"Corrupted":{"file_size":5,"expected_min_size":1048576}}.
nlohmann::ordered_json status_to_json(const SpeechModelStatus& status);

}  // namespace vl::speech
