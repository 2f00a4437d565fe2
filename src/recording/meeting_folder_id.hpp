#pragma once
// A meeting folder's metadata.json names the meeting that the library stored from it.
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace vl::audio {

// Sets "meeting_id" of `folder`/metadata.json to `meeting_id`, every other key kept in its order
// (written through .metadata.json.tmp). Nothing to do without that file or when it names the
// meeting already; a file that is not a JSON object is left as it is and reported.
// With `completed` (a recording cut off by the program's end, added to the library later), a
// "status" still "recording" becomes "completed" and a null "completed_at" the time of now.
Status note_meeting_id(const std::filesystem::path& folder, std::string_view meeting_id, bool completed = false);

}  // namespace vl::audio
