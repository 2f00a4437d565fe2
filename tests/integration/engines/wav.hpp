/*
 * Loads the whole file into memory, then walks the RIFF chunks from byte 12 until the data chunk
 * is found. Anything malformed or in another sample format gives an empty optional, so a caller
 * has one failure to check.
 */
#pragma once
// Reads a 16-bit PCM mono WAV file into floats in [-1, 1): just enough for the sample files.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace vl::test {

struct Wav {
  int sample_rate = 0;
  std::vector<float> samples;
};

inline std::optional<Wav> read_wav_s16_mono(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  Wav wav;
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) return std::nullopt;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      // PCM tag 1, one channel and 16 bits; the data chunk counts only if it comes after a format
      // chunk that passed this.
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
      wav.sample_rate = static_cast<int>(u32(body + 4));
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (!format_ok) return std::nullopt;
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        // The cast restores the sign before scaling: 0x8000 becomes -32768 and gives -1.0.
        wav.samples.push_back(static_cast<int16_t>(u16(body + i)) / 32768.0f);
      }
      return wav;
    }
    // Chunk bodies are padded to even length, so a 5-byte body moves on by 6.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace vl::test
