#pragma once
// Stateless audio helpers shared by capture, import and transcription: mono mix-down, one-shot
// resampling, and the creation of a meeting's folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

// Square root of the mean of the squares; 0 for no samples.
float root_mean_square(std::span<const float> samples);

// Mean of channels 0 and 1 of every frame (mono input is copied; further channels are ignored).
// A short last frame still gives one sample. `channels` must be at least 1.
std::vector<float> convert_to_mono(std::span<const float> interleaved, std::uint16_t channels);

// Converts a whole buffer with the preset for target / source, in one chunk; the filter delay is
// kept. Empty input gives empty output; equal rates give a copy. Fails with the resampler's text.
Result<std::vector<float>> resample_audio(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint32_t target_rate);

// resample_audio, or the unchanged input when that fails. Never fails.
std::vector<float> resample_or_passthrough(std::span<const float> samples, std::uint32_t source_rate,
                                           std::uint32_t target_rate);

// The name with " * / : < > ? \ | and control characters replaced by '_' and bidirectional
// controls removed, then trimmed of Unicode white space.
std::string sanitize_meeting_name(std::string_view name);
// The sanitised name cut on a character boundary to what a folder name leaves it (230 bytes),
// the start of a meeting folder's name.
std::string meeting_folder_base(std::string_view name);

// Creates "<meeting_folder_base>_<%Y-%m-%d_%H-%M local time>" under `recordings` (with every missing
// parent) and, when asked, its ".checkpoints" subfolder. A folder of that name that already
// exists is never reused: the new one gets the suffix "_2", "_3", ... Returns the new folder, or
// the system's error (the meeting folder stays when only the subfolder fails).
// `claim`, when given, is told of a free name before the folder is made (`taken` false), so that
// the library records the folder as the program's before it exists, and again (`taken` true) when
// another made that name first.
using FolderClaim = std::function<void(const std::filesystem::path& folder, bool taken)>;
Result<std::filesystem::path> create_meeting_folder(const std::filesystem::path& recordings,
                                                    std::string_view meeting_name, bool with_checkpoints,
                                                    const FolderClaim& claim = {});
Result<std::filesystem::path> create_meeting_folder(const std::filesystem::path& recordings,
                                                    std::string_view meeting_name, bool with_checkpoints,
                                                    std::chrono::system_clock::time_point now, const FolderClaim& claim = {});

}  // namespace vl::audio
