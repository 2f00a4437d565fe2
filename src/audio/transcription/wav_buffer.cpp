/*
 * Builds a whole WAV file in one string: the buffer is sized up front, header fields go to fixed
 * offsets, and each float passes through to_pcm16 into two bytes. Writing by shifts keeps the byte
 * order independent of the host.
 */
#include "audio/transcription/wav_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vl::transcription {
namespace {

void put_u16(char* at, std::uint16_t v) {
  at[0] = static_cast<char>(v & 0xff);
  at[1] = static_cast<char>(v >> 8);
}

void put_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::int16_t to_pcm16(float sample) {
  // Must come before the clamp, which lets NaN through; converting NaN to an integer is undefined.
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::trunc(scaled));
}

std::string encode_wav_16k_mono(std::span<const float> samples) {
  constexpr std::uint32_t kRate = 16000;
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string wav(44 + std::size_t{data_bytes}, '\0');
  char* h = wav.data();
  std::memcpy(h, "RIFF", 4);
  // Counts everything after the first 8 bytes: two samples give 36 + 4 = 40.
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, kRate);
  put_u32(h + 28, kRate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  char* out = h + 44;
  for (float s : samples) {
    put_u16(out, static_cast<std::uint16_t>(to_pcm16(s)));
    out += 2;
  }
  return wav;
}

}  // namespace vl::transcription
