#pragma once
// The source check of a saved meeting: the loudness over time of the mixed recording "audio.mp4"
// against that of the system-output track "audio_system.wav". Where the mix is far louder than
// anything the system track had, the user spoke ("You"); where it is hardly louder, the sound came
// from the other side ("Remote"). Segments whose frames clearly contradict their label get the
// other one. Pure computation apart from reading the two files; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipeline/mono_16k_file.hpp"
#include "support/result.hpp"

namespace vl::audio {

inline constexpr std::size_t kEnvelopeFrame = 1600;  // 100 ms at 16 kHz

// One RMS value per whole 100 ms frame of 16 kHz mono audio; a partial last frame is dropped.
using EnergyEnvelope = std::vector<float>;

struct SourceCheckSegment {
  std::string id;
  std::string speaker;
  double start = 0;  // seconds
  double end = 0;
};

struct AlignmentPoint {
  double centre = 0;
  double lag = 0;
  double weight = 0;
};

// System frame h corresponds to mix frame h + offset + drift * h.
struct TrackAlignment {
  double offset = 0;
  double drift = 0;
};

struct SpeakerLabelUpdate {
  std::string id;
  std::string speaker;
  bool operator==(const SpeakerLabelUpdate&) const = default;
};

EnergyEnvelope energy_envelope(const std::vector<float>& mono16k);

// `file` is `path` opened; "Could not decode <path>: <reason>" when it cannot be read.
Result<EnergyEnvelope> load_energy_envelope(fs::Fd file, const std::filesystem::path& path,
                                            const DecodeOpenedMono16k& decode);

// None when either envelope is shorter than 20 s or no window correlates above 0.3.
std::optional<TrackAlignment> align_tracks(const EnergyEnvelope& system, const EnergyEnvelope& mix);

// Only "You" and "Remote" segments are considered; others are never changed.
std::vector<SpeakerLabelUpdate> relabel_segments(const std::vector<SourceCheckSegment>& segments,
                                                 const EnergyEnvelope& system, const EnergyEnvelope& mix,
                                                 const TrackAlignment& alignment);

// The whole check of a meeting folder; an empty list when either track is missing or the tracks
// cannot be aligned. Each track is opened in the folder (no link, regular files only) and decoded
// from that descriptor. Blocking.
Result<std::vector<SpeakerLabelUpdate>> source_check_folder(const std::filesystem::path& folder,
                                                            const std::vector<SourceCheckSegment>& segments,
                                                            const DecodeOpenedMono16k& decode);

}  // namespace vl::audio
