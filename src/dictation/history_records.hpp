#pragma once
// The records of the dictation history ("dictation-history.json", key "workspace"): the past
// dictations and the word replacements. Reading accepts an object (exact keys, a repeated key
// refused) or an array of the fields in declaration order; writing gives an object.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::dictation {

// One past dictation; all eight keys are required.
struct Entry {
  std::string id;
  std::string createdAt;
  // As recognised, before corrections and the text steps.
  std::string rawText;
  // After the text steps; an edit through the history replaces it.
  std::string text;
  float durationSeconds = 0.0F;
  std::uint64_t transcribeMs = 0;
  // The application the text was meant for.
  std::string appName;
  std::string language;

  static Result<Entry> from_json(const nlohmann::json& value);
  // Declaration order (the commands' answers).
  nlohmann::ordered_json to_json() const;
  bool operator==(const Entry&) const = default;
};

// One word replacement; all four keys are required.
struct Replacement {
  std::string id;
  std::string heard;
  std::string corrected;
  // Learned from a correction rather than entered by the user.
  bool learned = false;

  static Result<Replacement> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Replacement&) const = default;
};

// A missing list reads as empty; either list must otherwise be a JSON array, and any refused
// element refuses the whole record.
struct Workspace {
  std::vector<Entry> entries;
  std::vector<Replacement> replacements;

  static Result<Workspace> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
  // The value kept in the store: every object's keys in ascending byte order.
  nlohmann::json to_store_value() const;
  bool operator==(const Workspace&) const = default;
};

inline constexpr const char* kDictationHistoryStore = "dictation-history.json";
inline constexpr const char* kDictationHistoryKey = "workspace";

}  // namespace vl::dictation
