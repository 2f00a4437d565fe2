#pragma once
// A meeting folder's metadata.json names the meeting that the library stored from it, and tells
// a folder this program made from any other folder that happens to hold a metadata.json.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

// Whether `metadata` is a metadata.json this program writes (a recording's, an import's or a
// retranscription's, of this version or an earlier one): an object whose "version",
// "created_at", "audio_file", "transcript_file" and "status" are texts.
bool is_own_metadata(const nlohmann::json& metadata);
// `folder`/metadata.json when it is one this program writes; nothing otherwise.
std::optional<nlohmann::json> read_own_metadata(const std::filesystem::path& folder);

// Whether `folder` (absolute) is the folder this program made for the stored meeting
// `meeting_id`: its metadata.json is the program's and names that meeting, or, written before
// the meeting was stored, names none while the folder lies inside one of `recordings_roots`.
bool is_meeting_folder_of(const std::filesystem::path& folder, std::string_view meeting_id,
                          const std::vector<std::filesystem::path>& recordings_roots);

// Sets "meeting_id" of `folder`/metadata.json to `meeting_id`, every other key kept in its order
// (written through .metadata.json.tmp). Nothing to do without that file, when it names the
// meeting already, or when it is not one this program writes (never rewritten); a file that is
// not a JSON object is left as it is and reported.
// With `completed` (a recording cut off by the program's end, added to the library later), a
// "status" still "recording" becomes "completed" and a null "completed_at" the time of now.
Status note_meeting_id(const std::filesystem::path& folder, std::string_view meeting_id, bool completed = false);

}  // namespace vl::audio
