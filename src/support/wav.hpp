#pragma once
// The pieces of 16-bit PCM mono WAV files that the recording track and the cloud uploads share.
#include <array>
#include <cstdint>

namespace vl::wav {

// One sample as 16-bit PCM: clamped to -1..1, scaled by 32767 and truncated toward zero
// (1.5 -> 32767, -1.0 -> -32767, 0.5 -> 16383); not-a-number gives 0.
std::int16_t to_pcm16(float sample);

// The 44-byte RIFF/WAVE header of `data_bytes` bytes of 16-bit mono PCM at `rate` Hz.
// `data_bytes` must leave room for the RIFF size (at most 2^32 - 37).
std::array<std::uint8_t, 44> pcm16_mono_header(std::uint32_t rate, std::uint32_t data_bytes);

// Appends one sample little-endian.
inline void put_pcm16(std::uint8_t* at, std::int16_t sample) {
  const auto v = static_cast<std::uint16_t>(sample);
  at[0] = static_cast<std::uint8_t>(v & 0xff);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace vl::wav
