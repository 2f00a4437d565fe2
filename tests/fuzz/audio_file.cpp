// The audio probe and the decoder on the bytes of a file. The first byte chooses the file's
// extension (the formats decoded in-process: the ones converted by the ffmpeg program first are
// left out); the rest is the file. The probe reads it and the decoder measures it; audio of at
// most kMaxSeconds is then also made 16 kHz mono by the streaming decode, whose samples must all
// lie within -1..1. (A longer one is within the limits too: its conversion costs time in
// proportion, which tells nothing new.)
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "import/audio_decoder.hpp"
#include "import/audio_probe.hpp"
#include "media_decoder/libav_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vl::fuzz::ScratchDir folder("audio");
  // The decoder linked directly; the program loads the same code as a module.
  static const auto media = vl::media_decoder::make_libav_decoder({});
  static const char* const kExtensions[] = {"wav", "mp3", "ogg", "m4a", "flac", "aac", "mp4"};
  if (size == 0) return 0;
  const std::string ext = kExtensions[data[0] % (sizeof kExtensions / sizeof *kExtensions)];
  const std::filesystem::path file = folder.path() / ("input." + ext);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto info = vl::import::probe_audio_file(*media, file.string());
  if (info && (!std::isfinite(info->duration_seconds) || info->duration_seconds < 0)) std::abort();
  constexpr double kMaxSeconds = 4.0;
  auto seconds = vl::import::decoded_duration(*media, file);
  if (seconds && (!std::isfinite(*seconds) || *seconds < 0)) std::abort();
  auto audio = seconds && *seconds <= kMaxSeconds ? vl::import::decode_to_16k_mono(*media, file)
                                                  : vl::Result<vl::import::Audio16k>(vl::fail("not converted"));
  if (audio) {
    for (float s : audio->samples)
      if (!(s >= -1.0f && s <= 1.0f)) std::abort();  // every value within -1..1, none NaN
  }
  std::filesystem::remove(file);
  return 0;
}
