/*
 * Builds the audio inputs of the import tests by running ffmpeg as a child process. A table pairs
 * container extensions with the output options that set sample rate, channels and codec, and such
 * an option list is what the conversion places between its input and output paths. Both runners
 * return a plain yes or no, so the reason for a failed run is not handed to the caller.
 */
#include "media_files.hpp"

#include <fmt/format.h>

#include "support/process.hpp"

namespace vl::test {

std::vector<MediaFormat> import_formats() {
  return {
      {"WAV PCM", "wav", {"-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"}},
      {"WAV ADPCM", "wav", {"-ar", "22050", "-ac", "1", "-c:a", "adpcm_ms"}},
      {"MP3", "mp3", {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "96k"}},
      {"M4A AAC", "m4a", {"-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a", "96k"}},
      {"MP4 AAC", "mp4", {"-ar", "44100", "-ac", "1", "-c:a", "aac", "-b:a", "64k"}},
      {"FLAC", "flac", {"-ar", "48000", "-ac", "1", "-c:a", "flac"}},
      {"Ogg Vorbis", "ogg", {"-ar", "44100", "-ac", "2", "-c:a", "libvorbis"}},
      {"WebM Opus", "webm", {"-ar", "48000", "-ac", "2", "-c:a", "libopus", "-b:a", "48k"}},
      {"MKV AAC", "mkv", {"-ar", "32000", "-ac", "2", "-c:a", "aac"}},
      {"WMA", "wma", {"-ar", "44100", "-ac", "2", "-c:a", "wmav2"}},
  };
}

bool make_with_ffmpeg(const std::filesystem::path& input, const std::vector<std::string>& options,
                      const std::filesystem::path& output) {
  process::Command command{.program = "ffmpeg", .args = {"-nostdin", "-v", "error", "-y", "-i", input.string()}};
  // ffmpeg applies options to the next file named after them, so these go after the input and
  // before the output path; placed ahead of -i they would describe the input instead.
  command.args.insert(command.args.end(), options.begin(), options.end());
  command.args.push_back(output.string());
  auto run = process::run(command);
  return run && run->success();
}

bool make_silence(const std::filesystem::path& output, double seconds) {
  // The anullsrc source has no end of its own, so -t is what bounds the file: 1.5 seconds is 66150
  // frames of 4 bytes, or 264600 bytes of samples.
  process::Command command{.program = "ffmpeg",
                           .args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "anullsrc=r=44100:cl=stereo", "-t", fmt::format("{}", seconds), "-c:a",
                                    "pcm_s16le", output.string()}};
  auto run = process::run(command);
  return run && run->success();
}

}  // namespace vl::test
