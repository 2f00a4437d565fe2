#pragma once
// What a recording lacks, kept in its folder's metadata.json under "missing" so that it travels
// with the folder (a recovered or re-added recording keeps it): stretches whose audio became
// silence because the disk was full, and stretches the live transcript could not transcribe.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

inline constexpr const char* kMissingAudio = "audio";
inline constexpr const char* kMissingTranscript = "transcript";
// The system-output track (audio_system.wav) beside the recording.
inline constexpr const char* kMissingSystemAudio = "system_audio";
inline constexpr const char* kDiskFullReason = "disk_full";

struct MissingStretch {
  std::string what;  // kMissingAudio, kMissingSystemAudio or kMissingTranscript
  double start_seconds = 0.0;
  double length_seconds = 0.0;
  // kDiskFullReason for audio; for a transcript the live transcript's own reason
  // (transcription::kNoAnswerReason) or none.
  std::optional<std::string> reason;

  // {"what", "start_seconds", "length_seconds"} and "reason" when there is one.
  nlohmann::ordered_json to_json() const;
  bool operator==(const MissingStretch&) const = default;
};

// Adds `stretch` to `list`, joined with a stretch of the same kind and reason that it overlaps
// or touches; the list stays ordered by kind, then start. A stretch without length is ignored.
void add_missing_stretch(std::vector<MissingStretch>& list, MissingStretch stretch);

// The time a line of the transcript covers, in seconds of the recording.
struct TextSpan {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
};

// The transcript stretches of `list` widened to all the time the transcript has nothing for: back
// to the end of the line (or the stretch) before them, else the recording's start, and on to the
// start of the line (or the stretch) after them, else `end_seconds` when known. The speech a failed
// stretch held is only part of what has no lines: a recording whose every stretch failed has none
// from its start to its end. Stretches of the same reason that come to touch are joined; the
// other kinds are left as they are.
void widen_lost_transcript(std::vector<MissingStretch>& list, const std::vector<TextSpan>& lines,
                           std::optional<double> end_seconds);

// The "missing" array of a metadata.json object; entries that are not a kind above with finite,
// non-negative start and positive length are skipped. Ordered by start.
std::vector<MissingStretch> missing_stretches_of(const nlohmann::json& metadata);
// The same, read from `folder`'s metadata.json (empty when it cannot be read).
std::vector<MissingStretch> read_missing_stretches(const std::filesystem::path& folder);
// Why `folder`'s metadata.json cannot say what the recording lacks (it is no readable file, not
// JSON text, or not of the recorder's shape); none when it can, or when there is none at all.
std::optional<std::string> unreadable_metadata(const std::filesystem::path& folder);
// The entry a meeting's list of missing stretches names that with: what kMissingMetadata.
inline constexpr const char* kMissingMetadata = "metadata";

// Replaces the stretches of kind `what` in `folder`'s metadata.json with `stretches`, keeping
// the other keys and kinds; the file is replaced through a temporary file.
Status write_missing_stretches(const std::filesystem::path& folder, const std::string& what,
                               const std::vector<MissingStretch>& stretches);
// The same for every kind at once: the file names exactly `stretches`.
Status write_all_missing_stretches(const std::filesystem::path& folder, const std::vector<MissingStretch>& stretches);

}  // namespace vl::audio
