#pragma once
// A meeting recording as the diarization run needs it: the whole file decoded by ffmpeg to 16 kHz
// mono floats, scaled down when it peaks above full scale, limited to -1..1, with anything that is
// not a finite number as 0. Blocking (waits for ffmpeg); safe from any thread.
#include <filesystem>
#include <functional>
#include <vector>

#include "support/result.hpp"

namespace vl::app {

// Fails with ffmpeg's own complaint, the missing-ffmpeg hint, "No audio samples decoded from
// file" for a file without audio, or "Decoding was cancelled" once `cancelled` says so (ffmpeg is
// then stopped).
Result<std::vector<float>> decode_for_diarization(const std::filesystem::path& file, std::function<bool()> cancelled = {});

// The scaling and limiting step on its own.
void normalise_for_diarization(std::vector<float>& samples);

}  // namespace vl::app
