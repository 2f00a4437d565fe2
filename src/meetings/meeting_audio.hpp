#pragma once
// Where a meeting folder keeps its recording: the first of the known file names that exists,
// else the first entry the folder lists with an audio extension. Safe from any thread.
#include <filesystem>

#include "support/result.hpp"

namespace vl::api {

// The recording's path, joined from the folder and the name found; "No audio file found in:
// <folder>" when there is none or the folder cannot be listed.
Result<std::filesystem::path> find_meeting_audio_file(const std::filesystem::path& folder);

}  // namespace vl::api
