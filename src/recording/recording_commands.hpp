#pragma once
// Helpers at the edge of the recording commands: the stop command's argument record, the
// checkpoint recovery answer, the device-name refusal texts and the custom-vocabulary reader.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::database {
class Pool;
}

namespace vl::audio {

// The `args` of stop_recording: {"save_path": text} (other keys ignored) or ["<path>"].
struct RecordingArgs {
  std::string save_path;
  static Result<RecordingArgs> from_json(const nlohmann::json& value);
};

// The answer of the checkpoint recovery command, keys in field order.
struct AudioRecoveryResult {
  std::string status;
  std::uint32_t chunk_count = 0;
  double estimated_duration_seconds = 0.0;
  std::optional<std::string> audio_file_path;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

// "Invalid microphone device '<name>': <reason>" and "Invalid system device '<name>': <reason>".
std::string invalid_microphone_device(std::string_view name, std::string_view reason);
std::string invalid_system_device(std::string_view name, std::string_view reason);

// The terms of settings.customVocabulary (row '1'), each trimmed of Unicode white space, empty
// ones dropped, order and duplicates kept. Every failure (no row, NULL, not a JSON array of
// strings, a database error) gives the empty list.
std::vector<std::string> load_custom_vocabulary(const database::Pool& pool);
// The same from a stored value; exposed for the text rules.
std::vector<std::string> parse_custom_vocabulary(std::string_view stored);

}  // namespace vl::audio
