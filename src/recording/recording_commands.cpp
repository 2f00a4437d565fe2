/*
 * Converts between JSON or stored text and the typed values of the recording commands, and builds
 * their refusal texts. A vocabulary goes from the database through the text parser, and a failure
 * at either stage ends in an empty list, so a caller cannot tell an error from an unset
 * vocabulary.
 */
#include "recording/recording_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "database/repositories/setting.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vl::audio {

Result<RecordingArgs> RecordingArgs::from_json(const nlohmann::json& value) {
  RecordingArgs args;
  VL_TRY(json::read_record(value, "RecordingArgs", {json::field("save_path", args.save_path)}));
  return args;
}

nlohmann::ordered_json AudioRecoveryResult::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["chunk_count"] = chunk_count;
  j["estimated_duration_seconds"] = estimated_duration_seconds;
  // An absent path is written as an explicit null, so the key is there in either case.
  j["audio_file_path"] = audio_file_path ? nlohmann::ordered_json(*audio_file_path) : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  return j;
}

std::string invalid_microphone_device(std::string_view name, std::string_view reason) {
  return fmt::format("Invalid microphone device '{}': {}", name, reason);
}

std::string invalid_system_device(std::string_view name, std::string_view reason) {
  return fmt::format("Invalid system device '{}': {}", name, reason);
}

std::vector<std::string> parse_custom_vocabulary(std::string_view stored) {
  auto terms = json::decode_text<std::vector<std::string>>(stored);
  if (!terms) return {};
  std::vector<std::string> out;
  for (const auto& term : *terms) {
    const std::string_view trimmed = text::trim(term);
    // The test comes after trimming: the stored text [" Ann ", "  ", "Ann"] gives two entries,
    // both "Ann".
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> load_custom_vocabulary(const database::Pool& pool) {
  auto stored = database::get_custom_vocabulary(pool);
  // The outer test catches a failed read, the inner one a read without a value; the double
  // dereference below needs both.
  if (!stored || !*stored) return {};
  return parse_custom_vocabulary(**stored);
}

}  // namespace vl::audio
