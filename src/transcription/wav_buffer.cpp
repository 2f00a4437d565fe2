/*
 * Builds a complete WAV file in one string by writing the header and then converting each float
 * sample in place.
 */
#include "transcription/wav_buffer.hpp"

#include <cstring>

#include "support/wav.hpp"

namespace vl::transcription {

std::string encode_wav_16k_mono(std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  // Sized once up front, so the writes below stay inside it: 3 samples give 44 + 6 = 50 bytes.
  std::string bytes(44 + std::size_t{data_bytes}, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
  const auto header = wav::pcm16_mono_header(16000, data_bytes);
  std::memcpy(out, header.data(), header.size());
  out += header.size();
  for (float s : samples) {
    wav::put_pcm16(out, wav::to_pcm16(s));
    out += 2;
  }
  return bytes;
}

}  // namespace vl::transcription
