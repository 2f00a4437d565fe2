#pragma once
// 16 kHz mono 16-bit PCM WAV files in memory, the upload format of the cloud endpoints.
#include <span>
#include <string>

namespace vl::transcription {

// A 44-byte RIFF/WAVE header stating 16000 Hz, one channel, 16 bits, then the samples
// little-endian (wav::to_pcm16): exactly 44 + 2n bytes. The caller must have resampled to 16 kHz.
std::string encode_wav_16k_mono(std::span<const float> samples);

}  // namespace vl::transcription
