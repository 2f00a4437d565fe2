#pragma once
// Speaker turns onto a meeting's transcript segments: each segment takes the speaker of the one
// turn that covers most of it (at least 30 %), labelled "Speaker A", "Speaker B", ... by index, or
// the single participant's name when the meeting has one participant and one speaker was found.
// Segments labelled "You" are never relabelled. A pure computation, safe from any thread.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diarization_engine/engine/speaker_turn.hpp"

namespace vl::diarization {

struct TranscriptSpan {
  std::optional<double> audio_start_time;  // seconds
  std::optional<double> audio_end_time;
  std::string id;
  std::optional<std::string> speaker;
};

struct SpeakerLabelUpdate {
  std::string id;
  std::string label;
  bool operator==(const SpeakerLabelUpdate&) const = default;
};

// The segments whose label is to change, in span order. Never fails.
std::vector<SpeakerLabelUpdate> align_speaker_turns(std::span<const TranscriptSpan> spans, std::span<const SpeakerTurn> turns,
                                                    std::span<const std::string> participants,
                                                    std::span<const std::string> confirmed_speakers);

// The labels for the segments a turn covers well enough; `names[k]`, when present, names speaker k.
std::vector<SpeakerLabelUpdate> assign_turn_labels(std::span<const TranscriptSpan> spans, std::span<const SpeakerTurn> turns,
                                                   std::span<const std::optional<std::string>> names);

// "Speaker A" for 0 ... "Speaker Y" for 24, "Speaker Z" from 25 on.
std::string speaker_letter_label(std::uint32_t index);

}  // namespace vl::diarization
