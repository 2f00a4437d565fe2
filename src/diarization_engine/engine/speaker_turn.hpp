#pragma once
#include <cstdint>

namespace vl::diarization {

// One turn of one anonymous speaker, in seconds from the first sample.
struct SpeakerTurn {
  float start = 0.0f;
  float end = 0.0f;
  std::uint32_t speaker = 0;
  bool operator==(const SpeakerTurn&) const = default;
};

}  // namespace vl::diarization
