#pragma once
// 16 kHz mono 16-bit PCM WAV files in memory, the upload format of the cloud endpoints.
#include <cstdint>
#include <span>
#include <string>

namespace vl::transcription {

// One sample as 16-bit PCM: clamped to -1..1, scaled by 32767 and truncated toward zero
// (1.5 -> 32767, -1.0 -> -32767, 0.5 -> 16383); not-a-number gives 0.
std::int16_t to_pcm16(float sample);

// A 44-byte RIFF/WAVE header stating 16000 Hz, one channel, 16 bits, then the samples
// little-endian: exactly 44 + 2n bytes. The caller must have resampled to 16 kHz.
std::string encode_wav_16k_mono(std::span<const float> samples);

}  // namespace vl::transcription
