/*
 * Converts float samples to 16-bit PCM and builds the matching WAV header, storing numbers byte by
 * byte so they are little-endian on any machine.
 */
#include "support/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vl::wav {
namespace {

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v & 0xff);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::int16_t to_pcm16(float sample) {
  // std::clamp lets a NaN through, and converting that to an integer is undefined.
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::trunc(scaled));
}

std::array<std::uint8_t, 44> pcm16_mono_header(std::uint32_t rate, std::uint32_t data_bytes) {
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size excludes the first 8 bytes: 44 - 8 = 36.
  put_u32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, rate);
  // Bytes per second at 2 bytes a sample: 16000 Hz gives 32000.
  put_u32(h.data() + 28, rate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

}  // namespace vl::wav
