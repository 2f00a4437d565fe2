#pragma once
// One diarization run for a stored meeting: its recording is decoded to 16 kHz mono, the engine
// finds the speaker turns (settling and loading the model when none is loaded), the turns are
// aligned to the meeting's transcript rows and the new labels are written in one transaction.
// The interface hears "diarization-progress" at each stage, then "diarization-complete", or
// "diarization-failed" when the diarization itself fails. Blocking: run it on the model executor.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pipeline/mono_16k_file.hpp"
#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::diarization {

class DiarizationEngine;

struct MeetingRunRequest {
  std::string meeting_id;
  std::optional<std::uint32_t> num_speakers;
  std::optional<float> threshold;
};

struct MeetingRunEnv {
  bool enabled = false;                        // the switch, read once at the start
  std::shared_ptr<DiarizationEngine> engine;   // none before the engine exists
  std::function<std::optional<std::string>()> selected_model;  // the stored selection
  const database::Pool* pool = nullptr;
  // The whole recording, opened in the meeting's folder, asked with `cancelled`.
  audio::DecodeOpenedMono16k decode;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<bool()> cancelled;  // the exit path; polled by the inference
};

// The recordings a meeting folder may hold, in the order they are tried.
inline constexpr const char* kMeetingAudioCandidates[] = {"audio_system.wav", "audio.wav", "audio.mp4"};

// The number of rows whose speaker label was written (0 with the switch off), or the error text
// the command answers.
Result<std::uint64_t> run_diarization_for_meeting(const MeetingRunRequest& request, const MeetingRunEnv& env);

}  // namespace vl::diarization
